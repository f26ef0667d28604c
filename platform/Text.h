// Text helpers shared by the core: the trimming and case-blind comparison
// rules that every user-entered text goes through, error reasons and paths.
#pragma once

#include <string>
#include <string_view>

namespace lockvane {

// Removes blank, tab, line feed, vertical tab, form feed and carriage return
// from both ends.
std::string Trim(std::string_view text);

// Byte-by-byte comparison that ignores ASCII letter case, like _stricmp:
// negative, zero or positive.
int CompareNoCase(std::string_view a, std::string_view b) noexcept;
inline bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    return CompareNoCase(a, b) == 0;
}

// The text after the last '/' (the whole text when there is none).
std::string_view BareName(std::string_view path) noexcept;

// A name from an archive or a piece table made safe to print on a terminal:
// C0 and C1 control characters, DEL, bidirectional controls (which reorder
// what follows) and bytes that are not UTF-8 become \xNN escapes.
std::string PrintableName(std::string_view name);

// " (reason)" for a system error number, to follow what could not be done.
std::string ErrorReason(int error);

// `folder` and `name` with one '/' between them ("" folder: `name` alone).
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace lockvane
