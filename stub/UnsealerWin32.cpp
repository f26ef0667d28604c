// The stub as a Windows program: its arguments and its own file in UTF-16,
// Ctrl+C through the console, and the double-click case: started from
// Explorer (no arguments, its own console window) it asks for the
// passphrase, unpacks into a folder beside the archive named after it, says
// where, and waits for Enter before its window closes.
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "format/PeExtent.h"
#include "platform/Text.h"
#include "platform/WinText.h"
#include "stub/Unsealer.h"

namespace lockvane {
namespace {

StopFlag g_nStopSignal{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
    // Ctrl+C, Ctrl+Break, the window closed: finish the piece at hand and
    // remove what is not complete.
    g_nStopSignal.store(int(event) + 1, std::memory_order_relaxed);
    return TRUE;
}

std::string OwnPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

// The file's own name without its folder.
std::string BareWindowsName(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Only this process uses the console: Explorer made it for us.
bool StartedByDoubleClick() {
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

void WaitForEnter() {
    std::fprintf(stdout, "Press Enter to close this window.\n");
    std::fflush(stdout);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    wchar_t buffer[16];
    DWORD got = 0;
    while (ReadConsoleW(in, buffer, DWORD(std::size(buffer)), &got, nullptr) && got > 0) {
        bool enter = false;
        for (DWORD i = 0; i < got; ++i) enter = enter || buffer[i] == L'\n' || buffer[i] == L'\r';
        if (enter) break;
    }
}

}  // namespace

uint64_t OwnProgramEnd(const CPositionalReader& file) { return PeFileEnd(file); }

int RunUnsealerProgram(const std::string& archivePath, const UnsealOptions& options, UnsealContext context) {
    context.bProgress = GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
    context.stop = &g_nStopSignal;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return RunUnsealerGuarded(archivePath, options, context);
}

int RunUnsealer(int, char**) {
    // Names and messages are UTF-8 inside; the console shows them so. Lines
    // end in "\n" as on Linux, so output read by a program is the same.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    UnsealContext context;
    const std::string self = OwnPath();
    if (!self.empty()) context.strProgramName = BareWindowsName(self);
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
        LocalFree(wide);
    }
    const bool doubleClicked = args.empty() && StartedByDoubleClick();
    UnsealOptions options;
    if (!ReadUnsealCommandLine(args, context.strProgramName, options)) return kUnsealUsage;
    std::string folder;
    if (doubleClicked) {
        // "Photos.exe" unpacks into "Photos" beside it.
        folder = self;
        if (folder.size() > 4 && EqualsNoCase(folder.substr(folder.size() - 4), ".exe")) folder.resize(folder.size() - 4);
        else folder += " files";
        options.strDirectory = folder;
        std::fprintf(stdout, "%s unpacks into %s\n", context.strProgramName.c_str(), folder.c_str());
        std::fflush(stdout);
    }
    int status = kUnsealRefused;
    if (self.empty()) {
        std::fprintf(stderr, "%s: cannot find its own file%s\n", context.strProgramName.c_str(),
                     WinErrorReason(GetLastError()).c_str());
    } else {
        status = RunUnsealerProgram(self, options, context);
    }
    if (doubleClicked) {
        if (status == kUnsealDone) std::fprintf(stdout, "Your files are in %s\n", folder.c_str());
        WaitForEnter();
    }
    return status;
}

}  // namespace lockvane
