// Windows' letter case, worked out where Windows is not there to ask: on
// Linux the sealing side warns about names a Windows recipient would take
// as one, so it needs the same answer the recipient's file system gives.
//
// Windows upper-cases both names and compares them, one UTF-16 unit at a
// time, by a table of simple (one character to one character) capitals.
// The C library's Unicode tables give the same simple capitals; what they
// give beyond Windows is taken back by one rule: a capital counts only when
// its own small letter is the character we started from. That keeps ß, the
// dotless i (its capital is I, whose small letter is i), the long s, the
// final sigma, the Greek symbol forms and the title-case letters such as ǅ
// as themselves, as Windows' table does.
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "format/WindowsNames.h"

namespace lockvane {
namespace {

// A locale whose character tables cover all of Unicode without any
// language's special rules (no Turkish i): glibc's C.UTF-8. Loaded once and
// kept for the life of the process; none where the system has no such
// locale installed.
locale_t UnicodeCaseLocale() {
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (locale_t found = ::newlocale(LC_CTYPE_MASK, name, locale_t(0))) return found;
        return locale_t(0);
    }();
    return locale;
}

// Without a Unicode locale: the pairs most names use, from the Latin,
// Greek and Cyrillic alphabets, by the same one-to-one rule.
char32_t FallbackUpperCase(char32_t c) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;  // Latin-1
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs: even capital, odd small, except the runs
        // from U+0139 to U+0148 and from U+0179 to U+017E, which are shifted.
        const bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        const bool small = shifted ? (c % 2 == 0) : (c % 2 == 1);
        return small ? c - 1 : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;  // Greek
    if (c >= 0x430 && c <= 0x44F) return c - 32;                 // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if (c >= 0x561 && c <= 0x586) return c - 48;                 // Armenian
    return c;
}

}  // namespace

char32_t WindowsUpperCase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
    // Windows' table has one entry per UTF-16 unit: the two halves of a
    // character beyond U+FFFF are compared as they are.
    if (c > 0xFFFF) return c;
    const locale_t locale = UnicodeCaseLocale();
    if (locale == locale_t(0)) return FallbackUpperCase(c);
    const wint_t upper = ::towupper_l(wint_t(c), locale);
    if (upper == wint_t(c) || upper > 0xFFFF || ::towlower_l(upper, locale) != wint_t(c)) return c;
    return char32_t(upper);
}

}  // namespace lockvane
