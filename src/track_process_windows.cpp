// Tracker launch on Windows: python.exe found on PATH, CreateProcessW with a
// command line quoted for the C runtime, the child kept in a job that ends
// it with the launcher. Also the UTF-16 entry point.

#include "track_process.h"
#include "windows_command_line.h"

#include <windows.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr wchar_t program_name[] = L"python.exe";
constexpr std::array<const wchar_t*, 2> batch_file_names = {L"python.bat", L"python.cmd"};
constexpr wchar_t path_list_separator = L';';
constexpr wchar_t newline[] = L"\r\n";

/// Where python.exe is, or why it was not found.
struct ProgramSearch {
  std::wstring path;
  std::wstring reason;
};

std::u16string toUtf16(const std::wstring& text) { return {text.begin(), text.end()}; }
std::wstring fromUtf16(const std::u16string& text) { return {text.begin(), text.end()}; }

/// Writes one line of the launcher's own to standard error: UTF-16 to a
/// console, UTF-8 to a pipe or file.
void writeDiagnostic(const std::wstring& message) {
  const std::wstring line = L"trackbeats: " + message + newline;
  const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  DWORD console_mode = 0;
  if (GetConsoleMode(stream, &console_mode)) {
    WriteConsoleW(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return;
  }
  const int length = static_cast<int>(line.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), length, bytes.data(), size, nullptr, nullptr);
  WriteFile(stream, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

/// The system's sentence for an error code, without its line break.
std::wstring systemReason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0) return L"error " + std::to_wstring(error);
  std::wstring reason(text, length);
  LocalFree(text);
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ')) {
    reason.pop_back();
  }
  return reason;
}

std::wstring environmentVariable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length);
  return value;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

/// The folders PATH names, in order; an entry may be wrapped in quotes, and
/// empty entries name nothing.
std::vector<std::wstring> pathFolders(const std::wstring& path_value) {
  std::vector<std::wstring> folders;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(path_list_separator, start);
    if (end == std::wstring::npos) end = path_value.size();
    std::wstring folder = path_value.substr(start, end - start);
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (!folder.empty()) folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

std::wstring inFolder(const std::wstring& folder, const wchar_t* name) {
  const bool has_separator = folder.back() == L'\\' || folder.back() == L'/';
  return has_separator ? folder + name : folder + L'\\' + name;
}

/// Finds python.exe the safe way:
/// 1. Take the folders named in PATH, in order. The current folder is not
///    searched unless PATH names it, nor the launcher's own folder or the
///    system folders, as CreateProcess's own search would.
/// 2. The first folder that holds python.exe gives the program.
/// 3. python.bat and python.cmd are passed over, never run: a batch file
///    puts cmd.exe between the launcher and the tracker, and cmd.exe gives
///    & % ^ " in a path a meaning that changes what is run. A batch file
///    passed over is named in the reason.
ProgramSearch findPython(const std::wstring& path_value) {
  std::wstring passed_over;
  for (const std::wstring& folder : pathFolders(path_value)) {
    std::wstring candidate = inFolder(folder, program_name);
    if (isFile(candidate)) return {candidate, {}};
    for (const wchar_t* batch_name : batch_file_names) {
      const std::wstring batch_file = inFolder(folder, batch_name);
      if (passed_over.empty() && isFile(batch_file)) passed_over = batch_file;
    }
  }
  std::wstring reason = std::wstring(L"no ") + program_name + L" in the folders on PATH";
  if (!passed_over.empty()) reason += L" (passed over " + passed_over + L": batch files are not run)";
  return {{}, reason};
}

/// Console Ctrl+C and Ctrl+Break reach every process on the console, the
/// tracker included, which decides for itself; the launcher stays and waits
/// for it to end. A handler routine, not SetConsoleCtrlHandler(NULL, TRUE),
/// whose "ignore Ctrl+C" setting the child would inherit.
BOOL WINAPI keepWaitingOnCtrl(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

/// Said on standard error when the tracker cannot be tied to the launcher:
/// it still runs, but would outlive a launcher ended from outside.
const std::wstring no_job_consequence = L" (the tracker runs on if trackbeats is ended)";

/// A job that ends its processes when its last handle closes, so that a
/// launcher ended from outside takes the tracker with it. Null when no job
/// can be made, which is said on standard error; the launcher then goes on
/// without one. The handle is not inheritable, or the tracker itself would
/// keep the job open.
HANDLE makeKillOnCloseJob() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    writeDiagnostic(L"CreateJobObject: " + systemReason(GetLastError()) + no_job_consequence);
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    writeDiagnostic(L"SetInformationJobObject: " + systemReason(GetLastError()) + no_job_consequence);
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

/// Hands the launcher's three standard handles to the child. A pipe or file
/// that a calling program passed in reaches a child only through handle
/// inheritance: each handle is made inheritable, named in STARTUPINFO, and
/// CreateProcessW is told to inherit. Console handles of older systems
/// cannot be marked; they reach the child through the shared console.
void passStandardHandles(STARTUPINFOW& startup) {
  startup.dwFlags |= STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (const HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
}

}  // namespace

int trackProcess(const native_string& music, const native_string& save_file) {
  const ProgramSearch python = findPython(environmentVariable(L"PATH"));
  if (python.path.empty()) {
    writeDiagnostic(L"cannot start python: " + python.reason);
    return status_cannot_start;
  }

  const std::u16string arguments[] = {u"python", u"DBNBeatTracker.py", u"single", u"-o",
                                      toUtf16(save_file), toUtf16(music)};
  std::wstring command_line = fromUtf16(windowsCommandLine(arguments));

  if (!SetConsoleCtrlHandler(keepWaitingOnCtrl, TRUE)) {
    writeDiagnostic(L"SetConsoleCtrlHandler: " + systemReason(GetLastError()) +
                    L" (Ctrl+C ends trackbeats before the tracker has cleaned up)");
  }
  const HANDLE job = makeKillOnCloseJob();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  passStandardHandles(startup);
  // Suspended until it is in the job, so that nothing it starts escapes the
  // job. No console or process-group flag: the child shares the console and
  // its Ctrl+C. A null environment and folder: both are inherited as they are.
  const DWORD creation_flags = CREATE_SUSPENDED;
  const BOOL inherit_handles = TRUE;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(python.path.c_str(), command_line.data(), nullptr, nullptr, inherit_handles,
                      creation_flags, nullptr, nullptr, &startup, &child)) {
    writeDiagnostic(L"cannot start " + python.path + L": " + systemReason(GetLastError()));
    if (job != nullptr) CloseHandle(job);
    return status_cannot_start;
  }
  // Without a job (the system refused one) the tracker still runs.
  if (job != nullptr && !AssignProcessToJobObject(job, child.hProcess)) {
    writeDiagnostic(L"AssignProcessToJobObject: " + systemReason(GetLastError()) + no_job_consequence);
  }
  const DWORD resume_failed = static_cast<DWORD>(-1);
  if (ResumeThread(child.hThread) == resume_failed) {
    // A child that never runs would be waited for forever.
    writeDiagnostic(L"ResumeThread: " + systemReason(GetLastError()));
    TerminateProcess(child.hProcess, status_cannot_start);
  }
  CloseHandle(child.hThread);

  DWORD exit_code = status_cannot_start;
  if (WaitForSingleObject(child.hProcess, INFINITE) == WAIT_FAILED) {
    writeDiagnostic(L"WaitForSingleObject: " + systemReason(GetLastError()));
  } else if (!GetExitCodeProcess(child.hProcess, &exit_code)) {
    writeDiagnostic(L"GetExitCodeProcess: " + systemReason(GetLastError()));
  }
  CloseHandle(child.hProcess);
  if (job != nullptr) CloseHandle(job);
  // Exit codes are 32-bit; the bits pass unchanged through int to the
  // launcher's own exit code.
  return static_cast<int>(exit_code);
}

extern "C" int wmain(int argc, wchar_t* argv[]) { return launcherMain(argc, argv); }
