# Build constants: the version text, the commit id and the build time.
set(TAVO_VERSION_TEXT "${PROJECT_VERSION}")
set(TAVO_COMMIT_ID "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE _tavo_git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _tavo_git_rc ERROR_QUIET)
  if(_tavo_git_rc EQUAL 0 AND _tavo_git_head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_tavo_git_head}" _tavo_git_len)
    if(_tavo_git_len EQUAL 40)
      set(TAVO_COMMIT_ID "${_tavo_git_head}")
    endif()
  endif()
endif()
string(TIMESTAMP TAVO_BUILD_TIME "%Y%m%d%H%M" UTC)
set(TAVO_BUILD_INFO_SOURCE ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.cpp.in ${TAVO_BUILD_INFO_SOURCE} @ONLY)
