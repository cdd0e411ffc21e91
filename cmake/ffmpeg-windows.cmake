# FFmpeg for the Windows build: static libraries cross-built from Debian's
# source package by scripts/ffmpeg-windows.sh, which keeps them in a cache
# outside the clone. The first configure builds them (a minute or two), later
# ones find them there. Afterwards pkg-config and find_library see these
# libraries, so the tracker asks for FFmpeg the same way on every platform.
# Sets ffmpeg_windows_prefix (its licences are in share/licenses/ffmpeg).
set(ffmpeg_windows_script ${PROJECT_SOURCE_DIR}/scripts/ffmpeg-windows.sh)
execute_process(
  COMMAND ${ffmpeg_windows_script}
  OUTPUT_VARIABLE ffmpeg_windows_prefix
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE ffmpeg_windows_status)
if(NOT ffmpeg_windows_status EQUAL 0 OR NOT IS_DIRECTORY "${ffmpeg_windows_prefix}")
  message(FATAL_ERROR "FFmpeg for Windows is not available: the line above says why")
endif()
message(STATUS "FFmpeg for Windows: ${ffmpeg_windows_prefix}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ffmpeg_windows_script})

# A changed build script gives a new prefix; pkg-config's results cached from
# the old one would still link the old libraries.
if(NOT "$CACHE{ffmpeg_windows_cached_prefix}" STREQUAL ffmpeg_windows_prefix)
  get_property(cached_variables DIRECTORY PROPERTY CACHE_VARIABLES)
  foreach(variable IN LISTS cached_variables)
    if(variable MATCHES "^(pkgcfg_lib_)?FFMPEG_")
      unset(${variable} CACHE)
    endif()
  endforeach()
endif()
set(ffmpeg_windows_cached_prefix ${ffmpeg_windows_prefix} CACHE INTERNAL "FFmpeg for Windows last configured with")

# Besides these, pkg-config sees only the build machine's architecture-free
# packages (/usr/share/pkgconfig: header-only libraries such as Eigen).
set(ENV{PKG_CONFIG_LIBDIR} ${ffmpeg_windows_prefix}/lib/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
list(APPEND CMAKE_FIND_ROOT_PATH ${ffmpeg_windows_prefix})
