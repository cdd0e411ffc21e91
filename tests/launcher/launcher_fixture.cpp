#include "launcher_fixture.h"

#include <random>
#include <thread>

namespace {

constexpr std::chrono::seconds run_wait_limit{30};
constexpr std::chrono::milliseconds poll_interval{10};

std::string uniqueName() {
  std::random_device random;
  return "trackbeats-test-" + std::to_string(random()) + std::to_string(random());
}

}  // namespace

void LauncherTest::SetUp() {
  root = std::filesystem::temp_directory_path() / uniqueName();
  bin = root / "bin";
  work = root / "work";
  scratch = root / "scratch";
  record = root / "record";
  for (const auto& folder : {bin, work, scratch}) std::filesystem::create_directories(folder);
  installStandIn(bin);
}

void LauncherTest::TearDown() {
  // The error_code overload keeps a failed removal, such as a file still in use, from throwing out
  // of the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void LauncherTest::installStandIn(const std::filesystem::path& folder) {
  std::filesystem::copy_file(testProgramFolder() / programFileName("stand_in_tracker"),
                             folder / programFileName("python"));
}

std::filesystem::path LauncherTest::trackbeatsProgram() {
  return testProgramFolder() / programFileName("trackbeats");
}

// Overwrites an existing entry instead of adding a second, so a test can call it after launchWith
// to replace a default such as PATH. Names are compared with exact case.
void LauncherTest::setVariable(Launch& launch, const std::string& name, const std::string& value) {
  for (auto& [existing, existing_value] : launch.environment) {
    if (existing == name) {
      existing_value = value;
      return;
    }
  }
  launch.environment.emplace_back(name, value);
}

Launch LauncherTest::launchWith(std::vector<std::string> arguments) const {
  Launch launch;
  launch.arguments = std::move(arguments);
  launch.working_directory = work;
  setVariable(launch, "PATH", utf8(bin));
  setVariable(launch, stand_in::record_variable, utf8(record));
  setVariable(launch, stand_in::probe_variable, probe_value);
  return launch;
}

Outcome LauncherTest::runLauncher(const Launch& launch) const {
  return runProgram(trackbeatsProgram(), launch, scratch);
}

Started LauncherTest::startLauncher(const Launch& launch) const {
  return startProgram(trackbeatsProgram(), launch, scratch);
}

std::vector<stand_in::Run> LauncherTest::runs() const {
  return stand_in::parseRuns(readFile(record));
}

stand_in::Run LauncherTest::awaitRun() const {
  const auto give_up = std::chrono::steady_clock::now() + run_wait_limit;
  while (std::chrono::steady_clock::now() < give_up) {
    // The record is written in one piece; a partial one fails to parse.
    try {
      const std::vector<stand_in::Run> so_far = runs();
      // The process id is the last field of a run's first write, so its presence means the fields
      // before it were read too.
      if (!so_far.empty() && !so_far.back().process_id.empty()) return so_far.back();
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(poll_interval);
  }
  // ADD_FAILURE does not leave the test; the caller goes on with an empty Run.
  ADD_FAILURE() << "the stand-in tracker did not start";
  return {};
}

void LauncherTest::clearRuns() const { std::filesystem::remove(record); }

// The order is the reverse of the launcher's own: "song.wav" and "beats.txt" become python
// DBNBeatTracker.py single -o beats.txt song.wav.
std::vector<std::string> trackerArguments(const std::string& music, const std::string& save_file) {
  return {"python", "DBNBeatTracker.py", "single", "-o", save_file, music};
}

std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(utf8(entry.path().filename()));
  return names;
}
