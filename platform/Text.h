// Text helpers shared by the core: the trimming and case-blind comparison
// rules that every user-entered text goes through.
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

// `folder` + '/' + `name`, without doubling a '/' that ends `folder`.
std::string JoinPath(std::string_view folder, std::string_view name);

// The text after the last '/' (the whole text when there is none).
std::string_view BareName(std::string_view path) noexcept;

}  // namespace lockvane
