#pragma once
// What the stand-in tracker and the tests that start it agree on: the
// environment variables that steer it, the bytes it writes, and the record
// of what it received.
//
// The stand-in is installed as `python` (`python.exe`) in a folder of its
// own, put first on PATH. Steering it through the environment also shows
// that the launcher hands the environment on.

#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

/// File to which each run appends its record; without it the stand-in
/// records nothing.
inline constexpr char record_variable[] = "STAND_IN_RECORD";
/// Status to exit with (default 0).
inline constexpr char exit_variable[] = "STAND_IN_EXIT";
/// POSIX: signal number to end by, raised on itself.
inline constexpr char signal_variable[] = "STAND_IN_SIGNAL";
/// Any value: read standard input to its end and record it.
inline constexpr char read_stdin_variable[] = "STAND_IN_READ_STDIN";
/// Milliseconds to stay before ending.
inline constexpr char sleep_variable[] = "STAND_IN_SLEEP_MS";
/// POSIX, any value: count stopping signals (SIGINT, SIGTERM, SIGHUP,
/// SIGQUIT) until one arrives, record them, then end by the first one.
inline constexpr char await_signal_variable[] = "STAND_IN_AWAIT_SIGNAL";
/// An ordinary variable whose value the stand-in records.
inline constexpr char probe_variable[] = "TRACKBEATS_PROBE";

/// Written to standard output and standard error on every run: bytes that
/// are not UTF-8, a NUL, CR LF and no final newline, so that any text-mode
/// translation, re-encoding or buffering loss shows.
inline constexpr char stdout_text[] = "out \xff\xfe\x00 \r\n\xe9 end";
inline constexpr char stderr_text[] = "err \x80\r\n\n tail";
inline constexpr std::string_view stdout_bytes{stdout_text, sizeof stdout_text - 1};
inline constexpr std::string_view stderr_bytes{stderr_text, sizeof stderr_text - 1};

/// What one run of the stand-in received.
struct Run {
  std::vector<std::string> argv;         // as the C runtime hands it to main
  std::vector<std::string> parsed_argv;  // Windows: CommandLineToArgvW(GetCommandLineW())
  bool has_parsed_argv = false;
  std::string working_directory;
  bool has_probe = false;
  std::string probe;
  std::string stdin_bytes;
  std::string process_id;
  std::vector<int> signals;  // stopping signals received, in order
};

/// Field names of the record, one field per line pair: "KEY LENGTH\n",
/// then LENGTH bytes and "\n". Lengths let values hold any byte.
namespace field {
inline constexpr std::string_view run = "run";
inline constexpr std::string_view argument = "arg";
inline constexpr std::string_view parsed_argument = "parsed";
inline constexpr std::string_view working_directory = "cwd";
inline constexpr std::string_view probe = "probe";
inline constexpr std::string_view stdin_bytes = "stdin";
inline constexpr std::string_view process_id = "pid";
inline constexpr std::string_view signal = "signal";
}  // namespace field

void appendField(std::string& record, std::string_view key, std::string_view value);

/// The runs in a record file's text, in order; a field after the last "run"
/// belongs to that run. Throws std::runtime_error on malformed text.
std::vector<Run> parseRuns(std::string_view text);

}  // namespace stand_in
