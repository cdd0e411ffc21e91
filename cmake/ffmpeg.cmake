# FFmpeg for the tracker core: static libraries, audio only, built from
# Debian's source package by scripts/ffmpeg.sh (position-independent for
# Linux, cross-built for Windows), which keeps them in a cache outside the
# clone. The first configure builds them (a minute or so), later ones find
# them there. Afterwards pkg-config and find_library see these libraries
# before any other FFmpeg, so the tracker asks for FFmpeg the same way on
# every platform. Sets ffmpeg_prefix (its licences are in share/licenses/ffmpeg).
if(WIN32)
  set(ffmpeg_target windows)
else()
  set(ffmpeg_target linux)
endif()
set(ffmpeg_script ${PROJECT_SOURCE_DIR}/scripts/ffmpeg.sh)
execute_process(
  COMMAND ${ffmpeg_script} ${ffmpeg_target}
  OUTPUT_VARIABLE ffmpeg_prefix
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE ffmpeg_status)
if(NOT ffmpeg_status EQUAL 0 OR NOT IS_DIRECTORY "${ffmpeg_prefix}")
  message(FATAL_ERROR "FFmpeg for ${ffmpeg_target} is not available: the line above says why")
endif()
message(STATUS "FFmpeg for ${ffmpeg_target}: ${ffmpeg_prefix}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ffmpeg_script})

# A changed build script gives a new prefix; pkg-config's results cached from
# the old one would still link the old libraries.
if(NOT "$CACHE{ffmpeg_cached_prefix}" STREQUAL ffmpeg_prefix)
  get_property(cached_variables DIRECTORY PROPERTY CACHE_VARIABLES)
  foreach(variable IN LISTS cached_variables)
    if(variable MATCHES "^(pkgcfg_lib_)?FFMPEG_")
      unset(${variable} CACHE)
    endif()
  endforeach()
endif()
set(ffmpeg_cached_prefix ${ffmpeg_prefix} CACHE INTERNAL "FFmpeg last configured with")

if(WIN32)
  # Besides these, pkg-config sees only the build machine's architecture-free
  # packages (/usr/share/pkgconfig: header-only libraries such as Eigen).
  set(ENV{PKG_CONFIG_LIBDIR} ${ffmpeg_prefix}/lib/pkgconfig:/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  list(APPEND CMAKE_FIND_ROOT_PATH ${ffmpeg_prefix})
else()
  # Ahead of the system's packages, where Debian's shared FFmpeg may be too.
  set(ENV{PKG_CONFIG_PATH} ${ffmpeg_prefix}/lib/pkgconfig)
  # The core holds FFmpeg: its licences go with it.
  install(DIRECTORY ${ffmpeg_prefix}/share/licenses/ffmpeg DESTINATION share/licenses/trackbeats)
endif()
