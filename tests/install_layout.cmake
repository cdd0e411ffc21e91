# Installs the build into a fresh prefix and checks that trackbeats, the
# tracker's front and its core land side by side in <prefix>/bin, the folder
# users run trackbeats from.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED="a;b;c" -P install_layout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(name IN LISTS EXPECTED)
  if(NOT EXISTS "${PREFIX}/bin/${name}")
    message(FATAL_ERROR "not installed: bin/${name}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
