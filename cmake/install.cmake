# `cmake --install build --prefix P` gives a package that works from P with
# nothing else set: the two libraries (versioned symbols), the public header
# and the transport's headers, tavo-devsim, the demo's source, a CMake package
# (find_package(tavolib) -> tavolib::tavo) and a pkg-config file relative to
# where it is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Run paths: libtavo.so finds liborvane.so beside it, and the installed tools
# find both in the library directory, wherever the prefix is.
if(TAVO_INSTALL_RPATH)
  # Relative directories make the prefix cancel out, so this holds for a
  # prefix given only at install time too.
  file(RELATIVE_PATH _tavo_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(tavo orvane PROPERTIES INSTALL_RPATH "\$ORIGIN")
  if(TARGET tavo-devsim)
    set_target_properties(tavo-devsim PROPERTIES INSTALL_RPATH "\$ORIGIN/${_tavo_bin_to_lib}")
  endif()
endif()

install(TARGETS tavo orvane EXPORT tavolibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/tavolib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES platform/orvane/include/orvane.h platform/orvane/include/orvane_device.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tavo-devsim)
  install(TARGETS tavo-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES examples/tavo_demo.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(EXPORT tavolibTargets NAMESPACE tavolib:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavolib)
file(WRITE ${CMAKE_BINARY_DIR}/tavolibConfig.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/tavolibTargets.cmake\")\n")
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tavolibConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tavolibConfig.cmake ${CMAKE_BINARY_DIR}/tavolibConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavolib)

# The .pc file names its prefix relative to its own place (${pcfiledir}), so
# that it stays right for whatever prefix the package is installed to. An
# absolute library or include directory is kept as given.
set(_tavo_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TAVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _tavo_pc_up "/${_tavo_pcdir}" "/")
  string(REGEX REPLACE "/$" "" _tavo_pc_up "${_tavo_pc_up}")
  set(TAVO_PC_PREFIX "\${pcfiledir}/${_tavo_pc_up}")
  set(TAVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TAVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TAVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/tavolib.pc.in ${CMAKE_BINARY_DIR}/tavolib.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tavolib.pc DESTINATION ${_tavo_pcdir})
