// The launcher's own cost: `trackbeats a b` against starting the same
// trivial tracker directly, interleaved, many runs; prints the medians, their
// ratio and the difference. POSIX only.
//
//   cmake --build build/default --target launcher_overhead
//   build/default/bin/launcher_overhead [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int default_runs = 2000;
constexpr int warmup_runs = 50;
constexpr double overhead_target_ms = 1.0;

std::filesystem::path ownFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

/// Starts a program with these arguments and waits; returns the wall time
/// in milliseconds, or a negative value when it could not be run.
double timedRun(const std::string& program, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed.count() : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : default_runs;
  const std::filesystem::path folder = ownFolder();
  const std::string trackbeats = (folder / "trackbeats").string();
  const std::filesystem::path tracker_folder = std::filesystem::temp_directory_path() / "trackbeats-bench";
  std::filesystem::create_directories(tracker_folder);
  const std::string tracker = (tracker_folder / "python").string();
  std::filesystem::copy_file(folder / "trivial_tracker", tracker, std::filesystem::copy_options::overwrite_existing);
  // The tracker is found on PATH, as in real use; the folder comes first.
  const std::string path = tracker_folder.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);

  const std::vector<std::string> launcher_arguments{trackbeats, "a", "b"};
  const std::vector<std::string> tracker_arguments{"python", "DBNBeatTracker.py", "single", "-o", "b", "a"};
  std::vector<double> through_launcher;
  std::vector<double> direct;
  for (int run = 0; run < warmup_runs + runs; ++run) {
    // Interleaved, so that drifts in machine load hit both alike.
    const double launched = timedRun(trackbeats, launcher_arguments);
    const double started = timedRun(tracker, tracker_arguments);
    if (launched < 0 || started < 0) {
      std::fprintf(stderr, "launcher_overhead: a run failed (is %s built?)\n", trackbeats.c_str());
      return EXIT_FAILURE;
    }
    if (run < warmup_runs) continue;
    through_launcher.push_back(launched);
    direct.push_back(started);
  }
  std::filesystem::remove_all(tracker_folder);

  const double launcher_median = median(through_launcher);
  const double direct_median = median(direct);
  const double overhead = launcher_median - direct_median;
  std::printf("runs: %d each, interleaved\n", runs);
  std::printf("tracker started directly:  median %.3f ms\n", direct_median);
  std::printf("trackbeats a b:            median %.3f ms\n", launcher_median);
  std::printf("ratio: %.2f, launcher adds %.3f ms per run (target under %.1f ms): %s\n",
              launcher_median / direct_median, overhead, overhead_target_ms,
              overhead < overhead_target_ms ? "met" : "NOT met");
  return EXIT_SUCCESS;
}
