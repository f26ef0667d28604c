// The order of the item list: sorted without regard to letter case, and
// without two entries that are the same path. The desktop window's list and
// the command line both use it, so a run processes the same items in the
// same order whichever front end started it.
#pragma once

#include <string>
#include <vector>

namespace lockvane {

// Whether `a` comes before `b` in the list: ignoring letter case first;
// paths that differ only in case (two files on this platform) in byte order,
// so the order never depends on the order of adding.
bool ListsBefore(const std::string& a, const std::string& b) noexcept;

// Inserts `path` at its sorted place; false (list unchanged) when the very
// same path is already listed.
bool AddListItem(std::vector<std::string>& list, const std::string& path);

// `items` in list order, exact duplicates dropped.
std::vector<std::string> OrderItemList(const std::vector<std::string>& items);

}  // namespace lockvane
