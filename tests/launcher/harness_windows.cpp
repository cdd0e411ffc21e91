/*
 * Runs a program as a child process on Windows, with its three standard streams redirected to
 * files in a scratch folder. startProgram writes the input file, builds the command line and
 * environment block in UTF-16, and returns as soon as the child exists. The raw process handle
 * travels inside Started to finishProgram, which waits, closes it and reads the two output files
 * back. Each Started must therefore be finished once, and before its scratch folder is used for
 * another start. The remaining functions convert between UTF-8 and native paths, or supply
 * platform details such as the executable suffix.
 */
#include "harness.h"

#include "windows_command_line.h"

#include <windows.h>

#include <cwctype>
#include <fstream>
#include <stdexcept>

namespace {

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar treats a zero length as an error, so empty text has to return before the
  // call.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures. The length is passed explicitly, so no terminator is counted:
  // the two bytes of "\xc3\xa9" give size 1.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
  return result;
}

// Copies unit by unit, which is enough because wchar_t is 16 bits wide on Windows; surrogate pairs
// pass through unchanged.
std::u16string utf16(const std::wstring& text) { return {text.begin(), text.end()}; }

std::wstring upper(std::wstring text) {
  for (wchar_t& character : text) character = static_cast<wchar_t>(std::towupper(character));
  return text;
}

/// The test's environment block with `added` set over it; names compare
/// without case, as Windows does.
std::wstring environmentBlockWith(const std::vector<std::pair<std::string, std::string>>& added) {
  std::wstring block;
  wchar_t* const strings = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated entries closed by an empty one, so each step skips an
  // entry's text and its terminator.
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    // The search for '=' starts at index 1 because Windows keeps per-drive directories in entries
    // such as "=C:=C:\dir". That one yields the name "=C:", where a search from 0 would yield an
    // empty name.
    const std::wstring name = upper(text.substr(0, text.find(L'=', 1)));
    bool replaced = false;
    for (const auto& [added_name, value] : added) replaced = replaced || upper(wide(added_name)) == name;
    if (!replaced) block += text + L'\0';
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : added) block += wide(name) + L'=' + wide(value) + L'\0';
  return block + L'\0';
}

constexpr int start_attempts = 3;
constexpr DWORD start_retry_ms = 200;

HANDLE inheritableFile(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  // The TRUE makes the handle inheritable; without it the child could not use the handle as a
  // standard stream.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW: " + utf8(path));
  return file;
}

}  // namespace

Started startProgram(const std::filesystem::path& program, const Launch& launch,
                     const std::filesystem::path& scratch) {
  Started started{0, scratch / "stdout", scratch / "stderr"};
  const std::filesystem::path stdin_file = scratch / "stdin";
  // The temporary stream is destroyed at the end of this statement, so the bytes are on file
  // before the child's input handle is opened below.
  std::ofstream(stdin_file, std::ios::binary) << launch.stdin_bytes;

  std::vector<std::u16string> arguments{utf16(program.wstring())};
  for (const std::string& argument : launch.arguments) arguments.push_back(utf16(wide(argument)));
  const std::u16string line = windowsCommandLine(arguments);
  // Must be a writable buffer, since CreateProcessW may modify the command line it is given.
  std::wstring command_line(line.begin(), line.end());
  std::wstring environment = environmentBlockWith(launch.environment);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritableFile(stdin_file, GENERIC_READ, OPEN_EXISTING);
  // CREATE_ALWAYS empties output left by an earlier run in the same scratch folder.
  startup.hStdOutput = inheritableFile(started.stdout_file, GENERIC_WRITE, CREATE_ALWAYS);
  startup.hStdError = inheritableFile(started.stderr_file, GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION child{};
  // Under Wine on a loaded machine CreateProcessW now and then fails and
  // succeeds a moment later; a program that cannot start fails every try.
  BOOL created = FALSE;
  DWORD error = 0;
  for (int attempt = 0; attempt < start_attempts && !created; ++attempt) {
    if (attempt > 0) Sleep(start_retry_ms);
    created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             environment.data(), launch.working_directory.c_str(), &startup, &child);
    // Read at once, because later API calls such as CloseHandle may overwrite the thread's last
    // error before it is reported.
    if (!created) error = GetLastError();
  }
  // The child holds its own inherited copies by now, so the parent's handles are closed whether or
  // not the start succeeded.
  CloseHandle(startup.hStdInput);
  CloseHandle(startup.hStdOutput);
  CloseHandle(startup.hStdError);
  if (!created)
    throw std::runtime_error("CreateProcessW failed for " + utf8(program) + ": error " + std::to_string(error));
  CloseHandle(child.hThread);
  started.process = reinterpret_cast<long long>(child.hProcess);
  return started;
}

Outcome finishProgram(const Started& started) {
  const HANDLE process = reinterpret_cast<HANDLE>(started.process);
  // The wait must come first: for a process still running, GetExitCodeProcess reports STILL_ACTIVE
  // rather than a final status.
  WaitForSingleObject(process, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process, &exit_code);
  CloseHandle(process);
  Outcome outcome;
  outcome.exit_status = exit_code;
  outcome.out = readFile(started.stdout_file);
  outcome.err = readFile(started.stderr_file);
  return outcome;
}

bool processEnds(const std::string& process_id, std::chrono::milliseconds within) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(process_id)));
  if (process == nullptr) return true;  // no such process any more
  const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(within.count()));
  CloseHandle(process);
  // A timeout gives WAIT_TIMEOUT, so a process that outlives the limit yields false.
  return waited == WAIT_OBJECT_0;
}

std::filesystem::path testProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A truncated result returns the full buffer size, so only a smaller length proves that the
    // path fitted. Otherwise the buffer doubles, from 260 to 520 and so on, and the call is
    // repeated.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

std::string programFileName(const std::string& stem) { return stem + ".exe"; }

char pathListSeparator() { return ';'; }

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::filesystem::path fromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
