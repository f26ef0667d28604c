// UTF-8 (how every name and text is held inside the programs) to and from
// UTF-16 (what Windows' calls take), long paths and system error texts.
// Windows only.
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>
#include <windows.h>

namespace lockvane {

// Invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
// The full form of `path` with the "\\?\" (or "\\?\UNC\") prefix, so paths
// longer than 260 characters work; '/' becomes '\'. Empty on failure.
std::wstring LongFullPath(const std::string& path);
// " (the system's text for `error`)".
std::string WinErrorReason(DWORD error);
// The nearest errno value for a Windows error.
int ErrnoFromWinError(DWORD error) noexcept;

}  // namespace lockvane
#endif
