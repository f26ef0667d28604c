// Plays the user who double-clicks an archive in Explorer, for the tests:
// the archive starts with no arguments as the only process on a console of
// its own, the "user" types the passphrase once it is asked for, presses
// Enter once the archive says so, and what the console showed is handed
// back on standard output. Test-only, never installed.
//
//   DoubleClickDriver.exe ARCHIVE PASSPHRASE
//
// The console is a pseudo console: the archive reads keys and writes to it
// as to any console window (and finds itself its only process, as after a
// double-click), while the driver, not attached to it, types through one
// pipe and reads the screen's output from another.
//
// Standard output: the console's text (terminal control sequences removed),
// then "exit code: N". The driver's own exit status: the archive's, or 100 +
// a step number when the driver could not do its part (the message says
// which).
// The pseudo console came with Windows 10.
#define _WIN32_WINNT 0x0A00
#define NTDDI_VERSION 0x0A000006
#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

namespace {

HANDLE g_report = INVALID_HANDLE_VALUE;

void Report(const std::string& text) {
    DWORD written = 0;
    WriteFile(g_report, text.data(), DWORD(text.size()), &written, nullptr);
}

std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

int Fail(int step, const std::string& what, DWORD error = GetLastError()) {
    Report("driver: " + what + " (error " + std::to_string(error) + ")\n");
    return 100 + step;
}

// What the console sends out, as plain text: escape sequences dropped,
// line ends kept. Filled by a thread that must keep reading, or the
// console would stall.
class CScreen {
public:
    explicit CScreen(HANDLE pipe) : m_pipe(pipe), m_reader([this] { Read(); }) {}
    ~CScreen() { m_reader.join(); }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    void Read() {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(m_pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (DWORD i = 0; i < got; ++i) Take(buffer[i]);
        }
    }
    // ESC [ ... final byte (0x40-0x7e), ESC ] ... BEL or ESC \, ESC + one
    // byte. The console draws runs of blanks as cursor moves to the right
    // (ESC [ n C): they become blanks again.
    void Take(char c) {
        switch (m_state) {
        case State::Text:
            if (c == '\x1b') m_state = State::Escape;
            else if (c != '\r') m_text += c;
            return;
        case State::Escape:
            m_state = c == '[' ? State::Csi : c == ']' ? State::Osc : State::Text;
            m_nNumber = 0;
            return;
        case State::Csi:
            if (c >= '0' && c <= '9') {
                m_nNumber = m_nNumber * 10 + (c - '0');
            } else if (c >= 0x40 && c <= 0x7e) {
                if (c == 'C') m_text.append(std::size_t(m_nNumber == 0 ? 1 : m_nNumber), ' ');
                m_state = State::Text;
            }
            return;
        case State::Osc:
            if (c == '\x07') m_state = State::Text;
            else if (c == '\x1b') m_state = State::Escape;
            return;
        }
    }
    enum class State { Text, Escape, Csi, Osc };
    HANDLE m_pipe;
    std::mutex m_mutex;
    std::string m_text;
    State m_state = State::Text;
    int m_nNumber = 0;
    std::thread m_reader;
};

// Waits until the console has shown `text`; false when the archive ended
// without showing it or a minute passed.
bool WaitFor(CScreen& screen, HANDLE process, const std::string& text) {
    for (int i = 0; i < 600; ++i) {
        if (screen.Text().find(text) != std::string::npos) return true;
        if (WaitForSingleObject(process, 100) == WAIT_OBJECT_0) {
            Sleep(200);  // what it wrote last may still be on its way
            return screen.Text().find(text) != std::string::npos;
        }
    }
    return false;
}

bool Type(HANDLE keys, const std::string& text) {
    DWORD written = 0;
    return WriteFile(keys, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
}

// Runs on the new console: starts the archive with the console's own
// handles as its standard ones (as a double-clicked program has them),
// leaves the console before the archive runs, so the archive is its only
// process, and returns the archive's exit status.
int StartAlone(const std::wstring& archive) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) return 111;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    // Explorer's command line for a double-click: the program's quoted path.
    std::wstring commandLine = L"\"" + archive + L"\"";
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(archive.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &child))
        return 112;
    CloseHandle(input);
    CloseHandle(output);
    FreeConsole();
    ResumeThread(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    return int(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--start") return StartAlone(argv[2]);
    g_report = GetStdHandle(STD_OUTPUT_HANDLE);
    if (argc != 3) {
        Report("usage: DoubleClickDriver.exe ARCHIVE PASSPHRASE\n");
        return 64;
    }
    const std::wstring archive = argv[1];
    const std::string passphrase = Utf8(argv[2]);
    // The archive must ask: no passphrase handed down in the environment.
    SetEnvironmentVariableW(L"LOCKVANE_PASSPHRASE", nullptr);

    HANDLE keysRead = nullptr, keysWrite = nullptr, screenRead = nullptr, screenWrite = nullptr;
    if (!CreatePipe(&keysRead, &keysWrite, nullptr, 0) || !CreatePipe(&screenRead, &screenWrite, nullptr, 0))
        return Fail(1, "cannot make pipes");
    HPCON console = nullptr;
    const HRESULT made = CreatePseudoConsole(COORD{250, 50}, keysRead, screenWrite, 0, &console);
    if (FAILED(made)) return Fail(2, "cannot make a pseudo console", DWORD(made));
    // The console holds its own copies now.
    CloseHandle(keysRead);
    CloseHandle(screenWrite);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributeSpace(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeSpace.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console,
                                   nullptr, nullptr))
        return Fail(3, "cannot hand the console on");
    // The archive is started by a second copy of this program on the new
    // console (see StartAlone).
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), DWORD(self.size())));
    std::wstring commandLine = L"\"" + self + L"\" --start \"" + archive + L"\"";
    // Our own standard handles (the report's pipe) are not the console's.
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) SetStdHandle(which, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    // Both copies and the archive in one job, so that a run given up on
    // ends all of them.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return Fail(4, "cannot make a job");
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr, &startup.StartupInfo,
                        &child) ||
        !AssignProcessToJobObject(job, child.hProcess))
        return Fail(4, "cannot start the archive");
    ResumeThread(child.hThread);

    int step = 0;
    std::string why;
    {
        CScreen screen(screenRead);
        if (!WaitFor(screen, child.hProcess, "Passphrase:")) step = 5, why = "the archive never asked for the passphrase";
        else if (!Type(keysWrite, passphrase + "\r")) step = 6, why = "cannot type into the console";
        else if (!WaitFor(screen, child.hProcess, "Press Enter to close this window."))
            step = 7, why = "the archive never said to press Enter";
        // The window stays until Enter: the archive must still be there.
        else if (WaitForSingleObject(child.hProcess, 1500) != WAIT_TIMEOUT)
            step = 8, why = "the archive closed without waiting for Enter";
        else if (!Type(keysWrite, "\r")) step = 9, why = "cannot type into the console";
        else if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0)
            step = 10, why = "the archive did not end after Enter";
        if (step != 0) TerminateJobObject(job, 1);
        WaitForSingleObject(child.hProcess, 10000);
        Sleep(200);
        const std::string text = screen.Text();
        // Closing the console ends the reading thread (its pipe breaks).
        ClosePseudoConsole(console);
        Report(text + "\n");
    }
    if (step != 0) return Fail(step, why, 0);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    Report("exit code: " + std::to_string(code) + "\n");
    return int(code);
}
