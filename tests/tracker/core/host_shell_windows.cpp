// Under Wine: Unix programs are started by their Windows path (Z:\...), and
// Wine's kernel32 tells the Unix path of a Windows one. On Windows itself
// there is no build machine, and the fixtures cannot be made.
#include "host_shell.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "test_audio.h"
#include "windows_command_line.h"

namespace beatcore::test {
namespace {

constexpr DWORD poll_ms = 5;
constexpr DWORD host_shell_timeout_ms = 120000;

using UnixFileName = char *(CDECL *)(const WCHAR *);

UnixFileName wineUnixFileName() {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    const FARPROC function = kernel32 != nullptr ? GetProcAddress(kernel32, "wine_get_unix_file_name") : nullptr;
    if (function == nullptr) throw std::runtime_error("not under Wine: the test fixtures need the build machine's ffmpeg");
    return reinterpret_cast<UnixFileName>(reinterpret_cast<void *>(function));
}

std::u16string utf16(const std::string &utf8) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string text(static_cast<size_t>(size), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        reinterpret_cast<wchar_t *>(text.data()), size);
    return text;
}

}  // namespace

std::string hostPath(const std::filesystem::path &path) {
    char *name = wineUnixFileName()(std::filesystem::absolute(path).c_str());
    if (name == nullptr) throw std::runtime_error("Wine knows no Unix path for " + path.string());
    std::string unix_name = name;
    HeapFree(GetProcessHeap(), 0, name);
    return unix_name;
}

// Wine starts a Unix program on its own, without a process to wait for or
// an exit code, so the shell leaves its status in a file, renamed into place
// when written, and this waits for that file.
bool runHostShell(const std::string &command) {
    static int runs = 0;
    const std::filesystem::path status_file = std::filesystem::temp_directory_path() /
        ("beatcore-host-shell-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++runs));
    const std::string status = quoted(status_file);
    const std::string script = "(" + command + "); echo $? >" + status + ".part && mv " + status + ".part " + status;
    const std::vector<std::u16string> arguments = {u"sh", u"-c", utf16(script)};
    std::u16string line = windowsCommandLine(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Z: is the Unix root in every Wine prefix as made.
    if (!CreateProcessW(L"Z:\\bin\\sh", reinterpret_cast<wchar_t *>(line.data()), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (DWORD waited_ms = 0; !std::filesystem::exists(status_file); waited_ms += poll_ms) {
        if (waited_ms > host_shell_timeout_ms) throw std::runtime_error("the build machine's shell did not finish: " + command);
        Sleep(poll_ms);
    }
    int exit_status = -1;
    std::ifstream(status_file) >> exit_status;
    std::filesystem::remove(status_file);
    return exit_status == 0;
}

}  // namespace beatcore::test
