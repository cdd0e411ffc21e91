// POSIX: the tracker's signal deaths, and signals sent to the launcher while
// the tracker runs, whether by kill or from the terminal.

#include "launcher_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int status_signal_base = 128;
constexpr std::chrono::seconds tracker_end_limit{5};

TEST_F(LauncherTest, TrackerEndedBySignalGives128PlusN) {
  for (const int signal_number : {SIGKILL, SIGTERM, SIGUSR1}) {
    SCOPED_TRACE(signal_number);
    Launch launch = launchWith({"song.wav", "beats.txt"});
    setVariable(launch, stand_in::signal_variable, std::to_string(signal_number));
    const Outcome outcome = runLauncher(launch);
    EXPECT_EQ(outcome.signal, 0) << "the launcher itself was ended";
    EXPECT_EQ(outcome.exit_status, status_signal_base + signal_number);
  }
}

class SentSignalTest : public LauncherTest, public testing::WithParamInterface<int> {};

// `kill LAUNCHER`, as a supervising program does: the tracker gets the
// signal once, and the launcher waits for it and reports how it ended.
TEST_P(SentSignalTest, IsPassedOnOnceAndWaitedFor) {
  const int signal_number = GetParam();
  Launch launch = launchWith({"song.wav", "beats.txt"});
  setVariable(launch, stand_in::await_signal_variable, "1");
  const Started launcher = startLauncher(launch);
  const stand_in::Run started = awaitRun();
  ASSERT_EQ(kill(static_cast<pid_t>(launcher.process), signal_number), 0);

  const Outcome outcome = finishProgram(launcher);
  EXPECT_EQ(outcome.signal, 0) << "the launcher itself was ended";
  EXPECT_EQ(outcome.exit_status, status_signal_base + signal_number);
  EXPECT_EQ(runs().back().signals, std::vector<int>{signal_number});
  EXPECT_TRUE(processEnds(started.process_id, tracker_end_limit));
}

INSTANTIATE_TEST_SUITE_P(Stopping, SentSignalTest, testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const testing::TestParamInfo<int>& row) { return std::string(sigabbrev_np(row.param)); });

struct TerminalKey {
  const char* name;
  char key;
  int signal_number;
};

class TerminalKeyTest : public LauncherTest, public testing::WithParamInterface<TerminalKey> {};

// A key on the terminal signals the whole foreground process group, the
// tracker included: it must get the signal once, not once more from the
// launcher.
TEST_P(TerminalKeyTest, ReachesTrackerOnce) {
  const TerminalKey key = GetParam();
  Launch launch = launchWith({"song.wav", "beats.txt"});
  setVariable(launch, stand_in::await_signal_variable, "1");

  int terminal = -1;
  const pid_t launcher = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (launcher < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  if (launcher == 0) {
    // The new session's only process group is the terminal's foreground.
    for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
    if (chdir(work.c_str()) != 0) _exit(EXIT_FAILURE);
    const std::string program = trackbeatsProgram().string();
    execl(program.c_str(), program.c_str(), "song.wav", "beats.txt", static_cast<char*>(nullptr));
    _exit(EXIT_FAILURE);
  }
  const stand_in::Run started = awaitRun();
  ASSERT_EQ(write(terminal, &key.key, 1), 1);

  int wait_status = 0;
  ASSERT_EQ(waitpid(launcher, &wait_status, 0), launcher);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(wait_status)) << "the launcher itself was ended";
  EXPECT_EQ(WEXITSTATUS(wait_status), status_signal_base + key.signal_number);
  EXPECT_EQ(runs().back().signals, std::vector<int>{key.signal_number});
  EXPECT_TRUE(processEnds(started.process_id, tracker_end_limit));
}

constexpr char control_c = '\x03';
constexpr char control_backslash = '\x1c';

INSTANTIATE_TEST_SUITE_P(Keys, TerminalKeyTest,
                         testing::Values(TerminalKey{"ControlC", control_c, SIGINT},
                                         TerminalKey{"ControlBackslash", control_backslash, SIGQUIT}),
                         [](const testing::TestParamInfo<TerminalKey>& row) { return row.param.name; });

}  // namespace
