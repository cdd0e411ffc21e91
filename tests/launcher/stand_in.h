#pragma once
// The stand-in tracker's portable part; stand_in_posix.cpp and
// stand_in_windows.cpp hold its entry points and what differs.

#include <optional>
#include <string>
#include <vector>

namespace stand_in {

struct Received {
  std::vector<std::string> argv;  // UTF-8
  std::vector<std::string> parsed_argv;  // Windows only
  std::string working_directory;  // UTF-8
  std::string process_id;
};

/// Platform part: an environment variable's value in UTF-8, if set.
std::optional<std::string> environmentValue(const char* name);

/// Appends the run's record (what was received, the probe variable and,
/// when asked, standard input), then writes the known bytes to standard
/// output and standard error.
void recordRunAndWrite(const Received& received);

/// Appends fields to the record of the current run.
void appendToRecord(const std::string& fields);

int askedExitStatus();
int askedMilliseconds(int fallback);

}  // namespace stand_in
