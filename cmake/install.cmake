include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
install(TARGETS tavo orvane EXPORT tavolibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/tavolib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tavolibTargets NAMESPACE tavolib:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavolib)
file(WRITE ${CMAKE_BINARY_DIR}/tavolibConfig.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/tavolibTargets.cmake\")\n")
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tavolibConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tavolibConfig.cmake ${CMAKE_BINARY_DIR}/tavolibConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavolib)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/tavolib.pc.in ${CMAKE_BINARY_DIR}/tavolib.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tavolib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
