# Installs the build into a fresh prefix and checks that trackbeats, the
# tracker's front and its core land side by side in <prefix>/BIN_DIR, the
# folder users run trackbeats from.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBIN_DIR=bin -DEXPECTED="a;b;c" -P install_layout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(name IN LISTS EXPECTED)
  if(NOT EXISTS "${PREFIX}/${BIN_DIR}/${name}")
    message(FATAL_ERROR "not installed: ${BIN_DIR}/${name}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
