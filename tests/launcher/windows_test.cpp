// Windows: how python.exe is found, both parses of the command line, and a
// launcher ended from outside.

#include "launcher_fixture.h"

#include <windows.h>

#include <fstream>

namespace {

constexpr int status_cannot_start = 127;
constexpr DWORD terminated_status = 1;
constexpr std::chrono::seconds tracker_end_limit{10};
// Longer than tracker_end_limit, 20 s against 10 s, so a tracker gone in time did not simply
// finish its sleep.
constexpr char tracker_sleep_ms[] = "20000";

/// A python.bat that leaves a mark in its own folder if it is ever run.
std::filesystem::path writeMarkingBatchFile(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // %~dp0 is the batch file's own folder, so the marker lands there whatever the working
  // directory. Binary mode keeps \r\n from becoming \r\r\n.
  std::ofstream(folder / "python.bat", std::ios::binary) << "@echo ran> \"%~dp0marker\"\r\n";
  return folder / "marker";
}

TEST_F(LauncherTest, BothParsesOfTheCommandLineAreChecked) {
  runLauncher(launchWith({"a \"b\" c\\", ""}));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].argv, trackerArguments("a \"b\" c\\", ""));
  EXPECT_EQ(runs()[0].parsed_argv, trackerArguments("a \"b\" c\\", ""));
}

TEST_F(LauncherTest, BatchFileEarlierOnPathIsPassedOver) {
  const std::filesystem::path marker = writeMarkingBatchFile(root / "batch");
  Launch launch = launchWith({"a&b.wav", "beats.txt"});
  // The batch folder comes first, so a search that accepted python.bat would stop there before
  // reaching bin.
  setVariable(launch, "PATH", utf8(root / "batch") + pathListSeparator() + utf8(bin));
  const Outcome outcome = runLauncher(launch);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(LauncherTest, BatchFileAloneIsNotRun) {
  const std::filesystem::path marker = writeMarkingBatchFile(root / "batch");
  Launch launch = launchWith({"song.wav", "beats.txt"});
  setVariable(launch, "PATH", utf8(root / "batch"));
  const Outcome outcome = runLauncher(launch);
  EXPECT_EQ(outcome.exit_status, status_cannot_start);
  EXPECT_NE(outcome.err.find("batch files are not run"), std::string::npos) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(runs().empty());
}

TEST_F(LauncherTest, PythonInWorkingDirectoryOnlyIsNotRun) {
  // CreateProcess, given a bare name, also searches the current directory; a launcher relying on
  // that could start this copy.
  installStandIn(work);
  const std::filesystem::path empty = root / "empty";
  std::filesystem::create_directory(empty);
  Launch launch = launchWith({"song.wav", "beats.txt"});
  setVariable(launch, "PATH", utf8(empty));
  const Outcome outcome = runLauncher(launch);
  EXPECT_EQ(outcome.exit_status, status_cannot_start);
  EXPECT_TRUE(runs().empty());
}

TEST_F(LauncherTest, TrackerEndsWithLauncherEndedFromOutside) {
  Launch launch = launchWith({"song.wav", "beats.txt"});
  setVariable(launch, stand_in::sleep_variable, tracker_sleep_ms);
  const Started launcher = startLauncher(launch);
  // Waits until the tracker has recorded its process id; ending the launcher sooner could leave no
  // tracker to watch.
  const stand_in::Run started = awaitRun();
  // TerminateProcess lets the launcher run no cleanup code, so the tracker's end can't depend on
  // any.
  ASSERT_TRUE(TerminateProcess(reinterpret_cast<HANDLE>(launcher.process), terminated_status));
  finishProgram(launcher);
  EXPECT_TRUE(processEnds(started.process_id, tracker_end_limit));
}

}  // namespace
