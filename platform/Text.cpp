// Trimming and case-blind comparison.
#include "platform/Text.h"

#include <cstring>

namespace lockvane {
namespace {
constexpr std::string_view kWhite = " \t\n\v\f\r";

inline unsigned char LowerAscii(unsigned char c) noexcept {
    // Only A to Z are folded, so bytes from 0x80 up compare by their raw value and non-ASCII
    // letters in other cases stay unequal.
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string Trim(std::string_view text) {
    auto first = text.find_first_not_of(kWhite);
    // Empty or all-white text gives "". Otherwise `last` cannot come before `first`, so the length
    // is at least 1.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kWhite);
    return std::string(text.substr(first, last - first + 1));
}

int CompareNoCase(std::string_view a, std::string_view b) noexcept {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        int d = int(LowerAscii(static_cast<unsigned char>(a[i]))) -
                int(LowerAscii(static_cast<unsigned char>(b[i])));
        if (d != 0) return d;
    }
    // When one text is a prefix of the other, the shorter sorts first: "ab" against "ABC" gives
    // -1.
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string_view BareName(std::string_view path) noexcept {
    // "a/b/c" gives "c", and a trailing slash gives "".
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// The length of the UTF-8 sequence at `p` (shortest form, no surrogates, at
// most U+10FFFF) and its code point; 0 when the bytes are not one.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // Example: C3 A9 keeps 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so
        // the length is 2. C0 80 decodes to 0, which is below the minimum and is rejected as
        // overlong.
        length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    // A lead byte whose sequence would run past the end of the text counts as invalid.
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool IsControl(char32_t code) noexcept {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) ||
           code == 0x061C ||                      // Arabic letter mark
           code == 0x200E || code == 0x200F ||    // left-to-right and right-to-left marks
           (code >= 0x202A && code <= 0x202E) ||  // embeddings and overrides
           (code >= 0x2066 && code <= 0x2069);    // isolates
}

void AppendEscaped(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        out += "\\x";
        // High nibble first, so byte 0x1B becomes \x1B.
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

}  // namespace

std::string PrintableName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        char32_t code = 0;
        std::size_t length = DecodeUtf8(name, at, code);
        // Only the single bad byte is escaped, and decoding resumes at the next byte so that valid
        // characters after it survive.
        if (length == 0) {
            AppendEscaped(out, name.substr(at, 1));
            ++at;
            continue;
        }
        // A control keeps all of its bytes in the escape: U+200E (E2 80 8E) becomes \xE2\x80\x8E.
        if (IsControl(code))
            AppendEscaped(out, name.substr(at, length));
        else
            out.append(name.substr(at, length));
        at += length;
    }
    return out;
}

std::string ErrorReason(int error) { return std::string(" (") + std::strerror(error) + ")"; }

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // The slash is added only when missing, so "a/" and "a" both join with "b" to give "a/b".
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace lockvane
