// Planning for a Windows recipient: the same names judged by Windows' rules
// (drives and leading backslashes hostile in format 2 too, a ".." hidden
// between backslashes hostile, names Windows cannot hold skipped and named,
// names differing only in letter case numbered as duplicates). Pure
// functions, so they run here on Linux.
#include <gtest/gtest.h>

#include "stub/ExtractPlan.h"

namespace lockvane {
namespace {

TEST(WindowsPlan, NamesAreJudgedByWindowsRules) {
    struct Case {
        std::string name;
        char separator;
        NameVerdict verdict;
    } cases[] = {
        {"a/b.txt", '/', NameVerdict::Usable},
        {"C:/x", '/', NameVerdict::Hostile},          // a drive in a format-2 name
        {"c:x", '/', NameVerdict::Hostile},
        {"\\\\server\\share/x", '/', NameVerdict::Hostile},  // UNC
        {"\\\\?\\C:\\x", '/', NameVerdict::Hostile},
        {"\\x", '/', NameVerdict::Hostile},
        {"a\\..\\..\\b", '/', NameVerdict::Hostile},  // climbs once Windows splits at '\'
        {"..\\x", '/', NameVerdict::Hostile},
        {"back\\slash.txt", '/', NameVerdict::Unusable},  // '\' inside one part
        {"CON", '/', NameVerdict::Unusable},
        {"d/aux.tar.gz", '/', NameVerdict::Unusable},
        {"lpt9.txt", '/', NameVerdict::Unusable},
        {"com10.txt", '/', NameVerdict::Usable},
        {"trailing.", '/', NameVerdict::Unusable},
        {"trailing ", '/', NameVerdict::Unusable},
        {"a/b:stream", '/', NameVerdict::Unusable},
        {"what?.txt", '/', NameVerdict::Unusable},
        {"tab\there", '/', NameVerdict::Unusable},
        {"dots.../x", '/', NameVerdict::Unusable},    // a folder part counts too
        {"NUL\\x", '\\', NameVerdict::Unusable},      // classic names too
        {"a\\b<c", '\\', NameVerdict::Unusable},
        {"C:x", '\\', NameVerdict::Hostile},
    };
    for (const auto& c : cases) {
        std::vector<std::string> parts;
        std::string reason;
        EXPECT_EQ(SplitArchiveName(c.name, parts, reason, c.separator, true), c.verdict) << c.name << ": " << reason;
        // On Linux the Windows-only rules stay out of the way.
        if (c.verdict == NameVerdict::Unusable && c.name != "NUL\\x" && c.name != "a\\b<c") {
            EXPECT_EQ(SplitArchiveName(c.name, parts, reason, c.separator, false), NameVerdict::Usable) << c.name;
        }
    }
}

TEST(WindowsPlan, UnusableNamesAreSkippedOneByOneAndTheRestPlanned) {
    const std::vector<std::string> names = {"ok.txt", "CON.txt", "end.", "sub/fine.txt"};
    std::vector<PlanItem> items;
    for (const auto& n : names) items.push_back(PlanItem{n, false});
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    NamingRules rules{'/', "entry", true};
    ASSERT_EQ(PlanNames(items, rules, {}, plan, refusals), PlanStatus::Ok);
    ASSERT_EQ(plan.files.size(), 2u);
    ASSERT_EQ(plan.skipped.size(), 2u);
    EXPECT_NE(plan.skipped[0].find("\"CON.txt\""), std::string::npos) << plan.skipped[0];
    EXPECT_NE(plan.skipped[1].find("\"end.\""), std::string::npos) << plan.skipped[1];
}

TEST(WindowsPlan, NamesDifferingOnlyInCaseAreNumbered) {
    const std::vector<std::string> names = {"Read.me", "READ.ME", "Docs/a.txt", "docs/A.TXT", "docs/b.txt"};
    std::vector<PlanItem> items;
    for (const auto& n : names) items.push_back(PlanItem{n, false});
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    ASSERT_EQ(PlanNames(items, NamingRules{'/', "entry", true}, {}, plan, refusals), PlanStatus::Ok);
    ASSERT_EQ(plan.files.size(), 5u);
    EXPECT_EQ(plan.RelativePath(plan.files[0]), "Read.me");
    EXPECT_EQ(plan.RelativePath(plan.files[1]), "READ (2).ME");
    // One folder on Windows, spelled as first met.
    EXPECT_EQ(plan.RelativePath(plan.files[2]), "Docs/a.txt");
    EXPECT_EQ(plan.RelativePath(plan.files[3]), "Docs/A (2).TXT");
    EXPECT_EQ(plan.RelativePath(plan.files[4]), "Docs/b.txt");
    EXPECT_EQ(plan.notes.size(), 2u);
    // Without Windows' rules they are all different names.
    ASSERT_EQ(PlanNames(items, NamingRules{'/', "entry", false}, {}, plan, refusals), PlanStatus::Ok);
    for (const auto& f : plan.files) EXPECT_FALSE(f.bRenamed) << f.strFileName;
}

}  // namespace
}  // namespace lockvane
