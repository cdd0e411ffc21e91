# The Windows package: one folder with trackbeats.exe, DBNBeatTracker.py and
# beatcore.dll (installed by their own directories), the README, docs/,
# LICENSE and CREDITS.md (installed by the top-level file), and the
# licences of what the two binaries hold statically: FFmpeg, the GCC runtime
# (libgcc, libstdc++) and mingw-w64's C runtime glue and winpthreads.
# `cmake --install` makes the folder; `cpack` (or the package target) zips it
# as trackbeats-VERSION-windows-x86_64.zip.
install(DIRECTORY ${ffmpeg_prefix}/share/licenses/ffmpeg DESTINATION licenses)
install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/common-licenses/GPL-3
        DESTINATION licenses/gcc-runtime)
install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright DESTINATION licenses/mingw-w64)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)  # unpacks into a folder of that name
set(CPACK_STRIP_FILES ON)                 # debug information stays in the build
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
