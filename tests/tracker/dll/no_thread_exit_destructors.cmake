# Fails if LIBRARY holds __cxa_thread_atexit, which is linked in only when
# something registers a destructor to run at a thread's exit (a C++
# thread_local object with one): in a mingw-w64 build it runs on storage
# already freed (FrontScratch in tracker/core/network_layers.h says more).
# The repeated Windows runs catch the crash only in some runs; this always.
#   cmake -DNM=x86_64-w64-mingw32-nm -DLIBRARY=beatcore.dll -P no_thread_exit_destructors.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${LIBRARY} failed: ${status}")
endif()
if(NOT symbols MATCHES " T beatcore_analyse\n")
  message(FATAL_ERROR "${LIBRARY}: nm shows no symbols to look through (stripped?)")
endif()
if(symbols MATCHES " T __cxa_thread_atexit\n")
  message(FATAL_ERROR "${LIBRARY} registers destructors run at a thread's exit (__cxa_thread_atexit): "
                      "a thread_local object with a destructor")
endif()
message(STATUS "${LIBRARY} registers no destructors run at a thread's exit")
