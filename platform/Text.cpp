// Trimming and case-blind comparison.
#include "platform/Text.h"

namespace lockvane {
namespace {
constexpr std::string_view kWhite = " \t\n\v\f\r";

inline unsigned char LowerAscii(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string Trim(std::string_view text) {
    auto first = text.find_first_not_of(kWhite);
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
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string_view BareName(std::string_view path) noexcept {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace lockvane
