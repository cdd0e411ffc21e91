#pragma once
// Starting a program under test with exact arguments, a working directory,
// environment additions and standard streams tied to files. Implemented per
// platform in harness_posix.cpp and harness_windows.cpp.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct Launch {
  std::vector<std::string> arguments;  // after the program name; UTF-8
  std::filesystem::path working_directory;
  std::string stdin_bytes;
  /// Set on top of the test's own environment (names are replaced).
  std::vector<std::pair<std::string, std::string>> environment;
};

struct Outcome {
  long long exit_status = -1;
  int signal = 0;  // POSIX: the signal that ended the program itself
  std::string out;
  std::string err;
};

/// A program started by startProgram, its output going to files.
struct Started {
  long long process = 0;  // pid on POSIX, process handle on Windows
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
};

/// Starts `program` with `launch`; stdin, stdout and stderr are files in
/// `scratch`. Throws std::runtime_error when it cannot be started.
Started startProgram(const std::filesystem::path& program, const Launch& launch,
                     const std::filesystem::path& scratch);

/// Waits for a started program to end and collects what it wrote.
Outcome finishProgram(const Started& started);

inline Outcome runProgram(const std::filesystem::path& program, const Launch& launch,
                          const std::filesystem::path& scratch) {
  return finishProgram(startProgram(program, launch, scratch));
}

/// Whether the process with this id has ended, waiting up to `within`.
bool processEnds(const std::string& process_id, std::chrono::milliseconds within);

/// The folder of the running test program, where the programs under test
/// are built.
std::filesystem::path testProgramFolder();

/// `stem` with the platform's suffix for programs.
std::string programFileName(const std::string& stem);

/// Separator of the folders in PATH.
char pathListSeparator();

/// A file's bytes; empty when it does not exist.
std::string readFile(const std::filesystem::path& path);

std::string utf8(const std::filesystem::path& path);
std::filesystem::path fromUtf8(const std::string& text);
