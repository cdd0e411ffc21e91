#pragma once
// A fresh temporary folder per test: the stand-in tracker installed as
// python (python.exe) in bin/, the only folder on PATH; an empty working
// directory work/; the stand-in's record; scratch/ for the streams.

#include "harness.h"
#include "stand_in_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// A launch of trackbeats with these arguments: in work/, with PATH
  /// naming bin/ alone, the record file and the probe variable set.
  Launch launchWith(std::vector<std::string> arguments) const;
  Outcome runLauncher(const Launch& launch) const;
  Started startLauncher(const Launch& launch) const;

  /// The stand-in's runs so far; empty when it never ran.
  std::vector<stand_in::Run> runs() const;
  /// Waits until the stand-in has recorded a run; fails the test if none
  /// shows in time.
  stand_in::Run awaitRun() const;
  /// Forgets earlier runs.
  void clearRuns() const;

  static void setVariable(Launch& launch, const std::string& name, const std::string& value);
  static void installStandIn(const std::filesystem::path& folder);
  static std::filesystem::path trackbeatsProgram();

  std::filesystem::path root;
  std::filesystem::path bin;
  std::filesystem::path work;
  std::filesystem::path scratch;
  std::filesystem::path record;
};

/// The probe variable's value: blanks and non-ASCII text must pass too.
inline const std::string probe_value = "probe value \xc3\xa9 \xe6\x97\xa5";

/// What the launcher hands the tracker for these two paths.
std::vector<std::string> trackerArguments(const std::string& music, const std::string& save_file);

/// Names of the entries in a folder (nothing should appear in work/).
std::vector<std::string> entriesOf(const std::filesystem::path& folder);
