// Sorted insertion into the item list. File names on this platform are case
// sensitive: "Report.txt" and "report.txt" are two files and both are
// listed; only the very same path is a duplicate.
#include "archive/ItemList.h"

#include <algorithm>

#include "platform/Text.h"

namespace lockvane {

bool ListsBefore(const std::string& a, const std::string& b) noexcept {
    const int byCase = CompareNoCase(a, b);
    if (byCase != 0) return byCase < 0;
    return a < b;
}

bool AddListItem(std::vector<std::string>& list, const std::string& path) {
    auto at = std::lower_bound(list.begin(), list.end(), path, ListsBefore);
    if (at != list.end() && *at == path) return false;
    list.insert(at, path);
    return true;
}

std::vector<std::string> OrderItemList(const std::vector<std::string>& items) {
    std::vector<std::string> list;
    for (const auto& item : items) AddListItem(list, item);
    return list;
}

}  // namespace lockvane
