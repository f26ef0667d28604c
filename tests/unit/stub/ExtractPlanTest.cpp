// The extraction plan's verdicts on names, its numbering of duplicates, its
// folder tree, and its stop flag.
#include <gtest/gtest.h>

#include "HandMadeArchive.h"
#include "stub/ExtractPlan.h"

namespace lockvane {
namespace {

// Builds entries that carry only a name; the four numeric fields are set to zero, since planning
// here only concerns names.
std::vector<ArchiveEntry> Entries(const std::vector<std::string>& names) {
    std::vector<ArchiveEntry> entries;
    for (const auto& name : names) entries.push_back(ArchiveEntry{name, 0, 0, 0, 0});
    return entries;
}

// Backslash separates the parts. A forward slash, a "." or ".." part, a leading backslash or a
// "C:" prefix make a name Hostile. An empty part, an embedded NUL byte or a name over 255
// characters make it Unusable.
TEST(ExtractPlan, NamesAreUsableHostileOrUnusable) {
    struct Case { std::string name; NameVerdict verdict; } cases[] = {
        {"a.txt", NameVerdict::Usable},
        {"a\\b\\c", NameVerdict::Usable},
        {"..\\x", NameVerdict::Hostile},
        {"a\\..", NameVerdict::Hostile},
        {"\\abs", NameVerdict::Hostile},
        {"C:x", NameVerdict::Hostile},
        {"a\\.\\b", NameVerdict::Hostile},
        {"a/b", NameVerdict::Hostile},
        {"a\\\\b", NameVerdict::Unusable},
        {"a\\", NameVerdict::Unusable},
        {std::string("a\0b", 3), NameVerdict::Unusable},
        {std::string(255, 'x'), NameVerdict::Usable},
        {std::string(256, 'x'), NameVerdict::Unusable},
        {"\\\\..", NameVerdict::Hostile},                      // absolute first
        {std::string("a\\\\b\\..", 7), NameVerdict::Hostile},  // a later ".." outweighs an empty part
    };
    // A reason is given exactly when the name is not Usable, and parts are filled only when it is.
    for (const auto& c : cases) {
        std::vector<std::string> parts;
        std::string reason;
        EXPECT_EQ(SplitArchiveName(c.name, parts, reason), c.verdict) << c.name;
        EXPECT_EQ(reason.empty(), c.verdict == NameVerdict::Usable) << c.name;
        EXPECT_EQ(parts.empty(), c.verdict != NameVerdict::Usable) << c.name;
    }
}

// 3000 copies of one name, plus a real "dup (2).txt" later in the list, and a file "f" that
// clashes with the folder needed by "f\inner".
TEST(ExtractPlan, DuplicatesTakeTheNextFreeNumberInOnePass) {
    std::vector<std::string> names(3000, "dup.txt");
    names.push_back("dup (2).txt");
    names.push_back("f");
    names.push_back("f\\inner");
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    // An empty selection plans every entry.
    ASSERT_EQ(PlanExtraction(Entries(names), {}, plan, refusals), PlanStatus::Ok);
    ASSERT_EQ(plan.files.size(), names.size());
    EXPECT_EQ(plan.files[0].strFileName, "dup.txt");
    // Numbering skips "dup (2)" because a later record owns that name, so copy 2999 ends at "dup
    // (3001).txt".
    EXPECT_EQ(plan.files[1].strFileName, "dup (3).txt");  // "dup (2).txt" is a later record's own
    EXPECT_EQ(plan.files[2999].strFileName, "dup (3001).txt");
    EXPECT_EQ(plan.files[3000].strFileName, "dup (2).txt");
    // The file "f" is renamed because "f" is taken as a folder.
    EXPECT_EQ(plan.files[3001].strFileName, "f (2)");
    // Relative paths are joined with '/'.
    EXPECT_EQ(plan.RelativePath(plan.files[3002]), "f/inner");
    // One note for each renamed file: 2999 copies of "dup.txt" plus "f" gives 3000.
    EXPECT_EQ(plan.notes.size(), 3000u);
}

TEST(ExtractPlan, FoldersAreATreeOfParts) {
    // Four names of this depth with different letters, and a fifth that shares all of a's folders.
    const std::size_t depth = 32767;
    std::vector<std::string> names;
    for (char letter : {'a', 'b', 'c', 'd'}) names.push_back(test::DeepName(depth, 1, letter));
    names.push_back(test::DeepName(depth, 1, 'a') + "x");  // shares all of a's folders
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    ASSERT_EQ(PlanExtraction(Entries(names), {}, plan, refusals), PlanStatus::Ok);
    // The expected folder count, 1 + 4 × (depth − 1), is 131065, so the fifth name adds no folders
    // and each folder node stores just one part of at most one character.
    EXPECT_EQ(plan.folders.size(), 1 + 4 * (depth - 1));
    for (const auto& f : plan.folders) EXPECT_LE(f.strPart.size(), 1u);
    EXPECT_EQ(plan.files[4].nFolder, plan.files[0].nFolder);
    EXPECT_EQ(plan.FolderParts(plan.files[1].nFolder).size(), depth - 1);
}

// The selection flags are matched to entries by position; entries flagged false are left out of
// the plan.
TEST(ExtractPlan, SelectedEntriesOnlyButEveryNameChecked) {
    auto entries = Entries({"keep\\a", "other\\b", "keep\\c"});
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    ASSERT_EQ(PlanExtraction(entries, {true, false, true}, plan, refusals), PlanStatus::Ok);
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_EQ(plan.RelativePath(plan.files[1]), "keep/c");
    // A hostile name refuses the archive even when it is not selected.
    entries.push_back(ArchiveEntry{"..\\evil", 0, 0, 0, 0});
    // The added entry is unselected but Hostile, and one such name still refuses the whole archive
    // and adds exactly one refusal.
    EXPECT_EQ(PlanExtraction(entries, {true, false, true, false}, plan, refusals), PlanStatus::Refused);
    EXPECT_EQ(refusals.size(), 1u);
}

// A stop flag already nonzero before planning begins makes the result Stopped.
TEST(ExtractPlan, StopsWhenTheFlagIsRaised) {
    std::vector<std::string> names(50000, "same");
    StopFlag stop{0};
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    stop = 15;
    EXPECT_EQ(PlanExtraction(Entries(names), {}, plan, refusals, &stop), PlanStatus::Stopped);
    // Once the flag is back to zero, the same input plans to completion, reusing the same plan and
    // refusals objects.
    stop = 0;
    EXPECT_EQ(PlanExtraction(Entries(names), {}, plan, refusals, &stop), PlanStatus::Ok);
}

}  // namespace
}  // namespace lockvane
