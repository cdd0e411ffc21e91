// The stand-in tracker on Windows: reports both the C runtime's argv and
// CommandLineToArgvW's parse of the command line it was given.

#include "stand_in.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Reports how this process was started, so that a test can compare it with what the launcher
// meant. wmain gathers the runtime's arguments, a second parse of the raw command line, the
// working folder and the process id in one Received, and hands it to recordRunAndWrite. Windows
// gives text as UTF-16, so it passes through toUtf8 on the way.
std::string toUtf8(const wchar_t* text) {
  // A length of -1 makes the size include the terminating NUL: "ab" gives 3, and an empty text
  // still gives 1.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  bytes.pop_back();  // the terminating NUL
  return bytes;
}

std::wstring toWide(const char* text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
  wide.pop_back();
  return wide;
}

std::vector<std::string> parsedCommandLine() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> parsed;
  for (int index = 0; index < count; ++index) parsed.push_back(toUtf8(arguments[index]));
  // The array and its strings are one allocation, so a single call frees both, and only after the
  // strings are copied.
  LocalFree(arguments);
  return parsed;
}

}  // namespace

std::optional<std::string> stand_in::environmentValue(const char* name) {
  const wchar_t* value = _wgetenv(toWide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return toUtf8(value);
}

extern "C" int wmain(int argc, wchar_t* argv[]) {
  // Bytes pass as they are: no CR LF translation by the C runtime.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  stand_in::Received received;
  for (int index = 0; index < argc; ++index) received.argv.push_back(toUtf8(argv[index]));
  received.parsed_argv = parsedCommandLine();
  // The size passed below counts characters, not bytes: 4 * 260 = 1040.
  wchar_t folder[MAX_PATH * 4];
  GetCurrentDirectoryW(static_cast<DWORD>(std::size(folder)), folder);
  received.working_directory = toUtf8(folder);
  received.process_id = std::to_string(GetCurrentProcessId());
  stand_in::recordRunAndWrite(received);

  // Recorded before the sleep, so a test can learn the process id while this process still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(stand_in::askedMilliseconds(0)));
  return stand_in::askedExitStatus();
}
