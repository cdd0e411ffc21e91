// host_shell.h: the build machine's shell and paths, for fixtures made with
// its programs (Debian's ffmpeg). The Windows build's tests run under Wine,
// which starts Unix programs too: there the fixtures are made the same way.
#ifndef BEATCORE_HOST_SHELL_H
#define BEATCORE_HOST_SHELL_H

#include <filesystem>
#include <string>

namespace beatcore::test {

/// The path as the build machine's programs name it.
std::string hostPath(const std::filesystem::path &path);

/// Runs a command with the build machine's /bin/sh; whether it exited with 0.
bool runHostShell(const std::string &command);

}  // namespace beatcore::test

#endif
