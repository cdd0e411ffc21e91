/*
 * Paths pass unchanged and commands go to std::system, succeeding only on status 0.
 */
#include "host_shell.h"

#include <cstdlib>

namespace beatcore::test {

std::string hostPath(const std::filesystem::path &path) { return path.string(); }

bool runHostShell(const std::string &command) { return std::system(command.c_str()) == 0; }

}  // namespace beatcore::test
