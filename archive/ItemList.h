// The order of the item list: sorted without regard to letter case, with
// no two entries equal when letter case is ignored. The desktop window's
// list and the command line both use it, so a run processes the same items
// in the same order whichever front end started it.
#pragma once

#include <string>
#include <vector>

namespace lockvane {

// Inserts `path` at its sorted place; false (list unchanged) when an entry
// already equals it ignoring letter case.
bool AddListItem(std::vector<std::string>& list, const std::string& path);

// `items` in list order, duplicates dropped.
std::vector<std::string> OrderItemList(const std::vector<std::string>& items);

}  // namespace lockvane
