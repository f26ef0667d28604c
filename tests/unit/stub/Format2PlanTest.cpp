// Format-2 names in the plan ('/' between parts, '\' ordinary, folders as
// entries of their own) and the lexical check of where a link leads.
#include <gtest/gtest.h>

#include "stub/ExtractPlan.h"
#include "stub/Format2Unsealer.h"

namespace lockvane {
namespace {

// Each case pairs a name with the verdict and part count SplitArchiveName should give with '/' as
// the separator; "a\\b" and "..\\x" stay single parts because a backslash is ordinary here, and
// every refused name must leave parts empty, so its expected count is 0.
TEST(Format2Plan, SlashSeparatesAndBackslashIsOrdinary) {
    struct Case { std::string name; NameVerdict verdict; std::size_t parts; } cases[] = {
        {"a/b/c", NameVerdict::Usable, 3},
        {"a\\b", NameVerdict::Usable, 1},
        {"..\\x", NameVerdict::Usable, 1},
        {"C:x", NameVerdict::Usable, 1},
        {"../x", NameVerdict::Hostile, 0},
        {"a/./b", NameVerdict::Hostile, 0},
        {"/abs", NameVerdict::Hostile, 0},
        {"a//b", NameVerdict::Unusable, 0},
        {std::string(256, 'x'), NameVerdict::Unusable, 0},
    };
    for (const auto& c : cases) {
        // Fresh vectors per case, so each count comes from this call alone.
        std::vector<std::string> parts;
        std::string reason;
        EXPECT_EQ(SplitArchiveName(c.name, parts, reason, '/'), c.verdict) << c.name;
        EXPECT_EQ(parts.size(), c.parts) << c.name;
    }
}

TEST(Format2Plan, FolderEntriesAreFoldersAndFilesMoveOutOfTheirWay) {
    // The file "d" comes before the folder "d" and the file "d/e" that need "d" as a folder, so
    // the file is the one moved to a new name; "a\\b" has no '/', so it makes no folder.
    const std::vector<PlanItem> items = {{"d", false}, {"d", true}, {"d/e", false}, {"empty/inner", true},
                                         {"a\\b", false}};
    ExtractionPlan plan;
    std::vector<std::string> refusals;
    // The "entry" word in the rules is the word the notes use, and entries count from 1, so
    // renaming the first item gives the note "entry 1 is written as ...".
    ASSERT_EQ(PlanNames(items, NamingRules{'/', "entry"}, {}, plan, refusals), PlanStatus::Ok);
    ASSERT_EQ(plan.files.size(), 3u);
    EXPECT_EQ(plan.files[0].strFileName, "d (2)");
    EXPECT_EQ(plan.RelativePath(plan.files[1]), "d/e");
    EXPECT_EQ(plan.files[2].strFileName, "a\\b");
    EXPECT_EQ(plan.files[2].nFolder, 0u);
    ASSERT_EQ(plan.folderEntries.size(), 2u);
    EXPECT_EQ(plan.FolderParts(plan.folderEntries[0].nFolder), std::vector<std::string>{"d"});
    // A folder entry keeps all its parts even with no file inside it.
    EXPECT_EQ(plan.FolderParts(plan.folderEntries[1].nFolder), (std::vector<std::string>{"empty", "inner"}));
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_NE(plan.notes[0].find("entry 1 is written as \"d (2)\""), std::string::npos) << plan.notes[0];
}

TEST(Format2Plan, LinksStayInsideOnlyWhenNoPartCanClimbOut) {
    // ".." may climb only as many levels as the link's folder has, so "../../x" is inside from d/e
    // but not from d; empty and "." parts count for nothing, as in "..//./x".
    struct Case { std::vector<std::string> folder; std::string target; bool inside; } cases[] = {
        {{}, "a.txt", true},
        {{}, "./a/b", true},
        {{}, ".", true},
        {{"d"}, "..", true},
        {{"d", "e"}, "../../x", true},
        {{"d"}, "../../x", false},
        {{}, "../x", false},
        {{}, "/etc/passwd", false},
        {{}, "", false},
        // After a named part, ".." could climb out of a link that part is.
        {{"d"}, "sub/../x", false},
        {{}, "a/b/../../..", false},
        {{"d"}, "..//./x", true},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(Format2LinkStaysInside(c.folder, c.target, why), c.inside) << c.target;
        // A reason is filled in exactly when the target is refused.
        EXPECT_EQ(why.empty(), c.inside) << c.target;
    }
}

}  // namespace
}  // namespace lockvane
