// Windows' letter case, asked of Windows: the file system compares names by
// the system's upper-case table, and LCMapStringEx with LCMAP_UPPERCASE (and
// without LCMAP_LINGUISTIC_CASING) applies that same table. Asked once for
// the whole of U+0001..U+FFFF and kept, so planning a large archive costs a
// table lookup per character.
#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

#include "format/WindowsNames.h"

namespace lockvane {
namespace {

const std::vector<wchar_t>& UpperCaseTable() {
    static const std::vector<wchar_t> table = [] {
        std::vector<wchar_t> upper(0x10000);
        std::wstring all;
        for (uint32_t c = 0; c < 0x10000; ++c) {
            upper[c] = wchar_t(c);
            // Surrogate halves are no characters of their own: Windows
            // leaves them as they are.
            if (c != 0 && (c < 0xD800 || c > 0xDFFF)) all += wchar_t(c);
        }
        std::wstring mapped(all.size(), L'\0');
        const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, all.data(), int(all.size()),
                                    mapped.data(), int(mapped.size()), nullptr, nullptr, 0);
        if (n == int(all.size())) {
            for (std::size_t i = 0; i < all.size(); ++i) upper[all[i]] = mapped[i];
            return upper;
        }
        // The whole plane at once was refused: one character at a time,
        // keeping those the system will not map as they are.
        for (wchar_t c : all) {
            wchar_t one = L'\0';
            if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &c, 1, &one, 1, nullptr, nullptr, 0) == 1)
                upper[c] = one;
        }
        return upper;
    }();
    return table;
}

}  // namespace

char32_t WindowsUpperCase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
    // The table has one entry per UTF-16 unit: the two halves of a character
    // beyond U+FFFF are compared as they are.
    if (c > 0xFFFF) return c;
    return char32_t(UpperCaseTable()[c]);
}

}  // namespace lockvane
