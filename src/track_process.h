#pragma once
// The launcher's one operation: run the beat tracker on two paths and wait.
//
// The declarations are the same on every platform; each platform family has
// its own implementation file (track_process_posix.cpp,
// track_process_windows.cpp), chosen by the build.

#include <filesystem>
#include <string>

/// Text exactly as the system hands it to a program: bytes on POSIX, UTF-16
/// code units on Windows. Paths are kept in this form from the command line
/// to the child and are never converted.
using native_char = std::filesystem::path::value_type;
using native_string = std::filesystem::path::string_type;

/// Status when the tracker could not be started at all (as POSIX shells
/// report a command that was not found).
constexpr int status_cannot_start = 127;

/// Starts `python DBNBeatTracker.py single -o SAVE_FILE MUSIC` as a child
/// process and waits, without a time limit, until it has ended.
///
/// `python` is found through the executable search path: on POSIX by
/// posix_spawnp; on Windows as `python.exe` in the folders named in PATH,
/// in order, never a batch file. Each of the six elements reaches the child
/// as exactly one argument, character for character; no command interpreter
/// stands between. The child inherits the working directory, the environment
/// and the three standard streams unchanged.
///
/// While the child runs, signals (POSIX: SIGTERM, SIGHUP, SIGINT, SIGQUIT)
/// and console control events (Windows: Ctrl+C, Ctrl+Break) that would end
/// the launcher are passed on to the child or left to it, and the call still
/// returns only after the child has ended. On POSIX those signals stay
/// blocked afterwards, so that none ends the program before it reports the
/// status; on Windows the child is in a job that ends it with the launcher.
///
/// Returns the child's exit status; on POSIX 128 + N when the child was
/// ended by signal N. When the child cannot be started, writes one line to
/// standard error naming what could not be started and why, and returns
/// status_cannot_start.
int trackProcess(const native_string& music, const native_string& save_file);

/// The program's control flow, shared by all platforms: reads the two paths
/// from the command line, runs trackProcess once and returns the exit status.
/// Each platform file's entry point (main, wmain) hands its arguments here.
int launcherMain(int argc, const native_char* const argv[]);
