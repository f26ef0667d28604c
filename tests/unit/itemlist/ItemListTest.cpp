// The item list's order and duplicate rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "archive/ItemList.h"

namespace lockvane {
namespace {

// AddListItem returns true when it inserts and false for an exact repeat, and it keeps the list in
// order as it goes.
TEST(ItemList, SortedIgnoringCaseWithoutExactDuplicates) {
    std::vector<std::string> list;
    EXPECT_TRUE(AddListItem(list, "/data/b.txt"));
    EXPECT_TRUE(AddListItem(list, "/data/A.txt"));
    EXPECT_TRUE(AddListItem(list, "/data/c"));
    EXPECT_FALSE(AddListItem(list, "/data/b.txt"));
    EXPECT_FALSE(AddListItem(list, "/data/A.txt"));
    EXPECT_EQ(list, (std::vector<std::string>{"/data/A.txt", "/data/b.txt", "/data/c"}));
}

// Two files whose names differ only in letter case are two files here: both
// are listed, next to each other, in the same order whichever came first.
TEST(ItemList, NamesDifferingOnlyInCaseAreAllKept) {
    const std::vector<std::string> expected{"/data/REPORT.txt", "/data/Report.txt", "/data/report.txt",
                                            "/data/summary"};
    std::vector<std::string> items{"/data/report.txt", "/data/summary", "/data/Report.txt", "/data/REPORT.txt"};
    // Sorted first so that next_permutation visits all 24 orders of the four items, and every
    // order must give the same result.
    std::sort(items.begin(), items.end());
    do {
        EXPECT_EQ(OrderItemList(items), expected);
    } while (std::next_permutation(items.begin(), items.end()));

    // Adding to a list follows the same rule: both case variants go in, and an exact repeat of
    // either is refused.
    std::vector<std::string> list;
    EXPECT_TRUE(AddListItem(list, "/data/Report.txt"));
    EXPECT_TRUE(AddListItem(list, "/data/report.txt"));
    EXPECT_FALSE(AddListItem(list, "/data/report.txt"));
    EXPECT_FALSE(AddListItem(list, "/data/Report.txt"));
    EXPECT_EQ(list, (std::vector<std::string>{"/data/Report.txt", "/data/report.txt"}));
}

TEST(ItemList, OrderDropsOnlyExactDuplicates) {
    // Names equal apart from case are all kept, with the uppercase one first, as "/X/" before
    // "/x/"; only the repeated "/y" and "/z" are dropped.
    EXPECT_EQ(OrderItemList({"/z", "/Y", "/y", "/x/", "/X/", "/y", "/z"}),
              (std::vector<std::string>{"/X/", "/x/", "/Y", "/y", "/z"}));
    EXPECT_TRUE(OrderItemList({}).empty());
}

// For each path, ListsBefore(a, a) is false, and for any two different paths exactly one direction
// is true; the set includes the empty string and a non-ASCII byte sequence.
TEST(ItemList, ListsBeforeIsAStrictOrder) {
    const std::vector<std::string> paths{"/a", "/A", "/a/", "/b", "/B/c", "/b/C", "", "/\xc3\xa9", "/E"};
    for (const auto& a : paths) {
        EXPECT_FALSE(ListsBefore(a, a)) << a;
        for (const auto& b : paths) {
            if (a == b) continue;
            EXPECT_NE(ListsBefore(a, b), ListsBefore(b, a)) << a << " / " << b;
        }
    }
}

}  // namespace
}  // namespace lockvane
