// The command-line entry: two paths in, the tracker's status out.

#include "track_process.h"

#include <cstdio>

namespace {

/// Status for a command line without both paths, as command-line tools
/// report misuse.
constexpr int status_usage = 2;

}  // namespace

int launcherMain(int argc, const native_char* const argv[]) {
  // The program has no options: whatever stands in the first two places,
  // a leading dash or an empty string included, is a path. Further
  // arguments are ignored.
  if (argc < 3) {
    std::fputs("usage: trackbeats AUDIO OUTPUT\n", stderr);
    return status_usage;
  }
  const native_string music = argv[1];
  const native_string save_file = argv[2];
  return trackProcess(music, save_file);
}
