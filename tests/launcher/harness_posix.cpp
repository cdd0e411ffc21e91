/*
 * Runs a program under test with its standard streams tied to files in a scratch folder, then
 * reports how it ended and what it wrote. Starting writes the input file, spawns the child and
 * keeps its pid; finishing reaps that pid and only then reads the output files, so each started
 * program is finished once. Failed system calls there become exceptions naming the call. A
 * separate poll watches processes by id, without reaping them.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr mode_t private_file_mode = 0600;
constexpr std::chrono::milliseconds poll_interval{10};

// Copies the test's own entries except those whose name is being set, then appends the new ones,
// so a replaced name does not appear twice. "PATH=/bin" is compared as "PATH".
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [added_name, value] : added) replaced = replaced || added_name == name;
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into the strings' own buffers, so the vector must outlive the spawn call and
// stay unchanged until then. The closing null ends the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void check(int error, const char* call) {
  if (error != 0) throw std::runtime_error(std::string(call) + ": " + std::strerror(error));
}

}  // namespace

Started startProgram(const std::filesystem::path& program, const Launch& launch,
                     const std::filesystem::path& scratch) {
  Started started{0, scratch / "stdout", scratch / "stderr"};
  const std::filesystem::path stdin_file = scratch / "stdin";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the child opens it.
  std::ofstream(stdin_file, std::ios::binary) << launch.stdin_bytes;

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_file.c_str(), O_RDONLY, 0), "addopen");
  check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, started.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, private_file_mode), "addopen");
  check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, private_file_mode), "addopen");
  // Actions run in the order added: changing folder last lets a relative scratch path still
  // resolve against the test's own folder.
  check(posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str()), "addchdir");

  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> environment = environmentWith(launch.environment);
  std::vector<char*> argv = pointersTo(argv_strings);
  std::vector<char*> envp = pointersTo(environment);

  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // Released before the check, which may throw.
  posix_spawn_file_actions_destroy(&actions);
  check(error, "posix_spawn");
  started.process = pid;
  return started;
}

Outcome finishProgram(const Started& started) {
  int wait_status = 0;
  while (waitpid(static_cast<pid_t>(started.process), &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  Outcome outcome;
  // After a signal, exit_status keeps its -1; after a normal exit, signal keeps its 0.
  if (WIFEXITED(wait_status)) outcome.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  outcome.out = readFile(started.stdout_file);
  outcome.err = readFile(started.stderr_file);
  return outcome;
}

bool processEnds(const std::string& process_id, std::chrono::milliseconds within) {
  const pid_t pid = static_cast<pid_t>(std::stol(process_id));
  const auto give_up = std::chrono::steady_clock::now() + within;
  // A process that is gone, or a zombie nobody reaps, no longer runs.
  while (kill(pid, 0) == 0) {
    // The line starts like "1234 (python) Z", so the third field is the state.
    const std::string state_file = "/proc/" + process_id + "/stat";
    std::ifstream stat(state_file);
    std::string pid_field, name, state;
    if (stat >> pid_field >> name >> state && state == "Z") return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(poll_interval);
  }
  // Only ESRCH means the process is gone; with EPERM it still exists.
  return errno == ESRCH;
}

std::filesystem::path testProgramFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::string programFileName(const std::string& stem) { return stem; }

char pathListSeparator() { return ':'; }

std::string utf8(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path fromUtf8(const std::string& text) { return text; }
