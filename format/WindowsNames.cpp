// Windows' naming rules, portable.
#include "format/WindowsNames.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "platform/Text.h"

namespace lockvane {
namespace {

// Upper-cases only ASCII a to z, so the device-name test matches "con" or "Lpt1" but no non-ASCII
// look-alike.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// True when `text`, ASCII-upper-cased, equals `upper` byte for byte; `upper` must already be in
// capitals, as each caller's literal is.
bool EqualsUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (AsciiUpper(text[i]) != upper[i]) return false;
    return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9: the device names, whatever follows
// the first dot (Windows also drops spaces before it).
bool IsReservedDeviceName(std::string_view part) {
    // With no dot, find gives npos and the whole part is the stem: "Con .txt" gives "Con ", which
    // is "Con" once the spaces go, and "nul.tar.gz" gives "nul".
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (const char* name : {"CON", "PRN", "AUX", "NUL"})
        if (EqualsUpper(stem, name)) return true;
    // Only one digit from 1 to 9 counts, so "COM0" and "LPT10" are ordinary names.
    if (stem.size() == 4 && (EqualsUpper(stem.substr(0, 3), "COM") || EqualsUpper(stem.substr(0, 3), "LPT")) &&
        stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

// One code point from `text` at `at` (advanced past it), or -1 for a byte
// that does not start a well-formed sequence.
int32_t NextCodePoint(std::string_view text, std::size_t& at) {
    const auto b = [&](std::size_t i) { return uint8_t(text[i]); };
    const uint8_t lead = b(at);
    if (lead < 0x80) return int32_t(text[at++]);
    // Leads 0x80 to 0xC1 get length 0 and are refused: continuation bytes cannot start a sequence,
    // and 0xC0 and 0xC1 could only start overlong two-byte forms.
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // The bounds check comes before any continuation byte is read, so a sequence cut off by the
    // end of the text is refused. On refusal `at` is not moved, and each caller decides how to go
    // on.
    if (length == 0 || lead > 0xF4 || at + std::size_t(length) > text.size()) return -1;
    // Keeps the lead's payload bits: 0x7F >> 2 is 0x1F, >> 3 is 0x0F, >> 4 is 0x07. For E2 82 AC
    // this gives 0x2, then 0x82, then 0x20AC.
    int32_t cp = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((b(at + std::size_t(i)) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b(at + std::size_t(i)) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    at += std::size_t(length);
    return cp;
}

void AppendUtf8(std::string& out, int32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// The first failure found is the answer, in a fixed order: device name, then each byte from the
// left, then the last byte. So "a:b." reports the ':' and not the trailing dot. Bytes from 0x80 up
// pass here; IsValidUtf8 judges those.
std::string WindowsNamePartProblem(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return {};
    if (IsReservedDeviceName(part)) return "a name Windows keeps for a device";
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7F) return "a control character";
        if (c == ':') return "a ':' (Windows reads it as a drive or an alternate data stream)";
        if (c == '\\' || c == '/') return std::string("a '") + char(c) + "' inside one name";
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return std::string("a '") + char(c) + "', which Windows does not allow in names";
    }
    if (part.back() == '.') return "a name ending in a dot";
    if (part.back() == ' ') return "a name ending in a space";
    return {};
}

// For {"aux", "f.txt"} the result is the device-name problem followed by the quoted folder "aux";
// a problem in the last part comes back bare.
std::string WindowsNameProblem(const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string problem = WindowsNamePartProblem(parts[i]);
        if (problem.empty()) continue;
        // A folder at fault is named; the file's own name is the one shown.
        return i + 1 < parts.size() ? problem + " in the folder " + Quoted(PrintableName(parts[i])) : problem;
    }
    return {};
}

bool IsValidUtf8(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();)
        if (NextCodePoint(text, at) < 0) return false;
    return true;
}

std::string WindowsCaseKey(std::string_view name) {
    std::string key;
    // Only a hint: a capital may need a different number of UTF-8 bytes than its small letter.
    key.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        int32_t cp = NextCodePoint(name, at);
        if (cp < 0) {
            // Copying the byte and stepping past it keeps the walk moving, and names that differ
            // in such bytes keep different keys.
            key += name[at++];  // a stray byte stands for itself
            continue;
        }
        AppendUtf8(key, int32_t(WindowsUpperCase(char32_t(cp))));
    }
    return key;
}

void CCaseCollisionFinder::Add(std::string_view name) { m_names.emplace_back(WindowsCaseKey(name), name); }

// `order` records each key the first time it is met, so groups come out in the order of their
// first names, not the map's sorted order. A repeated name is listed once: adding "Readme",
// "README", "x" and "Readme" gives the single group {"Readme", "README"}.
std::vector<std::vector<std::string>> CCaseCollisionFinder::Collisions() const {
    std::map<std::string, std::vector<std::string>> byKey;
    std::vector<std::string> order;
    for (const auto& [key, name] : m_names) {
        auto& group = byKey[key];
        if (group.empty()) order.push_back(key);
        if (std::find(group.begin(), group.end(), name) == group.end()) group.push_back(name);
    }
    std::vector<std::vector<std::string>> collisions;
    for (const std::string& key : order)
        if (byKey[key].size() > 1) collisions.push_back(byKey[key]);
    return collisions;
}

}  // namespace lockvane
