// Conversions between the programs' UTF-8 and Windows' UTF-16.
#include "platform/WinText.h"

#ifdef _WIN32
#include <cerrno>
#include <vector>

namespace lockvane {

std::wstring Widen(std::string_view text) {
    if (text.empty()) return {};
    // A first call with no buffer returns the UTF-16 length needed; 0 means failure, which gives
    // an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // Same two-call sizing as Widen, counted in UTF-8 bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring LongFullPath(const std::string& path) {
    std::wstring wide = Widen(path);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    // A path that already has the prefix is returned as it is, after only the slash conversion.
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    // With no buffer the call returns the length including the terminating null. The second call
    // returns the length without it, so a result of `need` or more means the buffer was too small.
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return {};
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return {};
    full.resize(got);
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    // A UNC path "\\server\share" becomes "\\?\UNC\server\share".
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string WinErrorReason(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // When the system has no text for the code, "error 5" (for example) stands in.
    std::string out = n && text ? Narrow(std::wstring_view(text, n)) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    // System texts end in a full stop and a line break, so "Access is denied.\r\n" becomes "
    // (Access is denied)".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return " (" + out + ")";
}

int ErrnoFromWinError(DWORD error) noexcept {
    // Codes that are not listed map to EIO.
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return ENOENT;  // no file can have such a name
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return EACCES;
        default: return EIO;
    }
}

}  // namespace lockvane
#endif
