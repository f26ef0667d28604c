// The item list's order and duplicate rule.
#include <gtest/gtest.h>

#include "archive/ItemList.h"

namespace lockvane {
namespace {

TEST(ItemList, SortedIgnoringCaseWithoutDuplicates) {
    std::vector<std::string> list;
    EXPECT_TRUE(AddListItem(list, "/data/b.txt"));
    EXPECT_TRUE(AddListItem(list, "/data/A.txt"));
    EXPECT_TRUE(AddListItem(list, "/data/c"));
    EXPECT_FALSE(AddListItem(list, "/DATA/B.TXT"));
    EXPECT_FALSE(AddListItem(list, "/data/a.txt"));
    EXPECT_EQ(list, (std::vector<std::string>{"/data/A.txt", "/data/b.txt", "/data/c"}));
}

TEST(ItemList, OrderKeepsTheFirstSpellingOfADuplicate) {
    EXPECT_EQ(OrderItemList({"/z", "/Y", "/y", "/x/", "/X/"}), (std::vector<std::string>{"/x/", "/Y", "/z"}));
    EXPECT_TRUE(OrderItemList({}).empty());
}

}  // namespace
}  // namespace lockvane
