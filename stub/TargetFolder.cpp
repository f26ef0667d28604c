// What the extraction folder's two implementations share: how paths are
// shown and the form of the temporary names.
#include <cstdio>

#include "platform/Text.h"
#include "stub/TargetFolder.h"

namespace lockvane {
namespace {

constexpr std::string_view kTemporaryPrefix = ".unsealing-";
constexpr std::size_t kTemporaryDigits = 16;

}  // namespace

// Joins the target path and the first `count` parts with '/', adding one after the target only if
// it lacks one. For example, "out" with {"a","b","c"} and count 2 gives "out/a/b" before
// PrintableName.
std::string CTargetFolder::Shown(const std::vector<std::string>& parts, std::size_t count) const {
    std::string out = m_strPath;
    if (out.empty() || out.back() != '/') out += '/';
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return PrintableName(out);
}

// Accepts only the prefix followed by exactly 16 lowercase hex digits, the form
// UnsealingTemporaryName makes; other lengths or uppercase digits do not match.
bool IsUnsealingTemporaryName(std::string_view name) noexcept {
    if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits || name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix)
        return false;
    for (char c : name.substr(kTemporaryPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// %016llx pads every 64-bit value, 0 included, to 16 digits, so the name always has the length
// checked above. 40 bytes holds the 11-byte prefix, the digits and the terminator.
std::string UnsealingTemporaryName(uint64_t random) {
    char name[40];
    std::snprintf(name, sizeof name, "%.*s%016llx", int(kTemporaryPrefix.size()), kTemporaryPrefix.data(),
                  static_cast<unsigned long long>(random));
    return name;
}

}  // namespace lockvane
