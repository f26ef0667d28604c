// The rules Windows puts on a name, as plain string tests.
#include "format/WindowsNames.h"

#include <cstdio>

namespace lockvane {

std::string WindowsNameProblem(std::string_view part) {
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02x", c);
            return std::string("it contains the control character ") + code;
        }
        if (c == '\\' || c == '/') return std::string("it contains '") + char(c) + "' inside one name";
        if (c == ':') return "it contains ':' (Windows takes it for a drive or a data stream)";
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return std::string("it contains '") + char(c) + "', which Windows does not allow in names";
    }
    if (!part.empty() && (part.back() == '.' || part.back() == ' '))
        return part.back() == '.' ? "it ends in a dot" : "it ends in a space";
    // The device names count with any extension and with spaces before it
    // ("con .txt", "LPT1.tar.gz").
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string folded = FoldNameCase(stem);
    static constexpr const char* kDevices[] = {"con", "prn", "aux", "nul"};
    bool reserved = false;
    for (const char* device : kDevices) reserved = reserved || folded == device;
    if (folded.size() == 4 && (folded.compare(0, 3, "com") == 0 || folded.compare(0, 3, "lpt") == 0) &&
        folded[3] >= '1' && folded[3] <= '9')
        reserved = true;
    if (reserved) return "\"" + std::string(stem) + "\" is a device name on Windows";
    return "";
}

std::string FoldNameCase(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace lockvane
