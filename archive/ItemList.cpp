// Sorted, case-blind insertion into the item list.
#include "archive/ItemList.h"

#include <algorithm>

#include "platform/Text.h"

namespace lockvane {

bool AddListItem(std::vector<std::string>& list, const std::string& path) {
    auto at = std::lower_bound(list.begin(), list.end(), path, [](const std::string& a, const std::string& b) {
        return CompareNoCase(a, b) < 0;
    });
    if (at != list.end() && EqualsNoCase(*at, path)) return false;
    list.insert(at, path);
    return true;
}

std::vector<std::string> OrderItemList(const std::vector<std::string>& items) {
    std::vector<std::string> list;
    for (const auto& item : items) AddListItem(list, item);
    return list;
}

}  // namespace lockvane
