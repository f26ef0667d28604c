// Reading a passphrase on Windows: the console (ReadConsoleW without echo),
// the environment (GetEnvironmentVariableW) and files named in UTF-8. What
// is typed or set in UTF-16 is turned into UTF-8, so that a passphrase typed
// on Windows is the same bytes as the one typed on Linux.
#include <cstdio>
#include <vector>
#include <windows.h>

#include "platform/PassphraseInputSystem.h"
#include "platform/WinText.h"

namespace lockvane {
namespace {

// Wide text that wipes itself.
struct CWideSecret {
    std::vector<wchar_t> text;
    // Zeroes every element the vector holds; both users here size it once and never grow it, so no
    // reallocated copy of the text is left behind.
    ~CWideSecret() {
        if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    }
};

// UTF-16 to UTF-8 without a copy left behind in freed memory.
void ToUtf8(const wchar_t* text, std::size_t length, std::string& out) {
    WipeSecretText(out);
    if (length == 0) return;
    // A first call with no buffer gives the byte count needed. Reserving one byte more lets resize
    // fit without a reallocation that would leave a copy. For L"é", n is 2.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    out.reserve(std::size_t(n) + 1);
    out.resize(std::size_t(n));
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), n, nullptr, nullptr);
}

LineStatus Prompt(HANDLE in, HANDLE out, const std::string& prompt, std::string& line) {
    DWORD saved = 0;
    const bool restore = GetConsoleMode(in, &saved) != 0;
    // Echo can be turned off only with line input on, and line input also makes ReadConsoleW
    // return only after Enter.
    if (restore) SetConsoleMode(in, (saved & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    const std::wstring wide = Widen(prompt);
    DWORD written = 0;
    WriteConsoleW(out, wide.c_str(), DWORD(wide.size()), &written, nullptr);
    // Read up to the line end; UTF-16 needs at most as many units as UTF-8
    // bytes, so the cap bounds the buffer too.
    CWideSecret typed;
    // The buffer never grows after this, so no reallocation leaves a copy of what was typed.
    typed.text.resize(kMaxSecretInputLength + 8);
    std::size_t used = 0;
    bool ended = false, tooLong = false, failed = false;
    while (!ended) {
        wchar_t chunk[64];
        DWORD got = 0;
        // Reads 64 units at a time until a '\n'; a failed or empty read ends the loop. Units past
        // the buffer are dropped and mark the line too long, but reading goes on to the line end
        // so they are not taken for the next answer.
        if (!ReadConsoleW(in, chunk, DWORD(std::size(chunk)), &got, nullptr) || got == 0) {
            failed = true;
            break;
        }
        for (DWORD i = 0; i < got; ++i) {
            if (chunk[i] == L'\n') {
                ended = true;
                break;
            }
            if (used < typed.text.size()) typed.text[used++] = chunk[i];
            else tooLong = true;
        }
        SecureZeroMemory(chunk, sizeof chunk);
    }
    if (restore) SetConsoleMode(in, saved);
    // With echo off, the line break from Enter was not shown, so one is written.
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    if (failed && used == 0) return LineStatus::Failed;
    // Enter arrives as "\r\n"; the '\r' before the '\n' is dropped.
    if (used > 0 && typed.text[used - 1] == L'\r') --used;
    if (tooLong) return LineStatus::TooLong;
    ToUtf8(typed.text.data(), used, line);
    // One UTF-16 unit can take up to three UTF-8 bytes, so a line that fits the buffer can still
    // pass the cap: cap units of L'é' become twice cap bytes.
    if (line.size() > kMaxSecretInputLength) {
        WipeSecretText(line);
        return LineStatus::TooLong;
    }
    return LineStatus::Ok;
}

struct CHandle {
    HANDLE h;
    ~CHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

std::FILE* OpenSecretFile(const std::string& path) { return _wfopen(Widen(path).c_str(), L"rb"); }

EnvironmentStatus ReadSecretEnvironment(const std::string& name, std::string& value) {
    const std::wstring wideName = Widen(name);
    CWideSecret text;
    text.text.resize(kMaxSecretInputLength + 2);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), text.text.data(), DWORD(text.text.size()));
    // An empty variable also gives 0. Only a not-found error counts as unset; any other leaves
    // `value` as it was passed and reports Ok.
    if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? EnvironmentStatus::Unset : EnvironmentStatus::Ok;
    // When the value does not fit, the count returned includes the terminator. A value of cap+2
    // units needs cap+3 and is TooLong here, while one of cap+1 units fits and is caught after
    // conversion.
    if (n >= text.text.size()) return EnvironmentStatus::TooLong;
    ToUtf8(text.text.data(), n, value);
    if (value.size() > kMaxSecretInputLength) {
        WipeSecretText(value);
        return EnvironmentStatus::TooLong;
    }
    return EnvironmentStatus::Ok;
}

PassphraseReadStatus ReadFromTerminal(const PassphraseSource& source, std::string& passphrase) {
    // CONIN$ and CONOUT$ reach the console even when standard input or output is redirected, and
    // CHandle closes them on every return.
    CHandle in{CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr)};
    CHandle out{CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr)};
    DWORD mode = 0;
    if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE || !GetConsoleMode(in.h, &mode))
        return PassphraseReadStatus::NoTerminal;
    PassphraseReadStatus result = PassphraseReadStatus::Ok;
    const LineStatus status = Prompt(in.h, out.h, source.prompt, passphrase);
    if (status == LineStatus::TooLong) {
        result = PassphraseReadStatus::TooLong;
    } else if (status != LineStatus::Ok) {
        result = PassphraseReadStatus::NoTerminal;
    } else if (!source.confirmPrompt.empty()) {
        std::string again;
        const LineStatus second = Prompt(in.h, out.h, source.confirmPrompt, again);
        if (second == LineStatus::TooLong)
            result = PassphraseReadStatus::TooLong;
        else if (second != LineStatus::Ok)
            result = PassphraseReadStatus::NoTerminal;
        else if (again != passphrase)
            result = PassphraseReadStatus::Mismatch;
        WipeSecretText(again);
    }
    if (result != PassphraseReadStatus::Ok) WipeSecretText(passphrase);
    return result;
}

}  // namespace lockvane
