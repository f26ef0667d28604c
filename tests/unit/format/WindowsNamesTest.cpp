// The names Windows cannot hold: one table of names a Linux sender can make,
// each with the verdict the sealing side warns with and the Windows stub
// skips by; names that Windows takes as one; and the UTF-8 check.
#include <gtest/gtest.h>

#include "format/WindowsNames.h"

namespace lockvane {
namespace {

TEST(WindowsNames, EachPartIsJudged) {
    struct Case {
        std::string part;
        const char* problem;  // a piece of the reason, "" for a name Windows holds
    } cases[] = {
        {"report.txt", ""},
        {"CONSOLE.txt", ""},
        {"COM0", ""},
        {"COM10", ""},
        {"LPT", ""},
        {".hidden", ""},
        {"na\xC3\xAFve r\xC3\xA9sum\xC3\xA9", ""},
        {"con", "device"},
        {"CON", "device"},
        {"Con.txt", "device"},
        {"nul.tar.gz", "device"},
        {"AUX", "device"},
        {"prn.", "device"},
        {"COM1", "device"},
        {"com9.log", "device"},
        {"LPT1", "device"},
        {"lpt9.x", "device"},
        {"NUL .txt", "device"},
        {"trailing.", "ending in a dot"},
        {"trailing ", "ending in a space"},
        {"a<b", "'<'"},
        {"a>b", "'>'"},
        {"say \"hi\"", "'\"'"},
        {"a|b", "'|'"},
        {"why?", "'?'"},
        {"*.txt", "'*'"},
        {"file.txt:stream", "alternate data stream"},
        {"C:", "drive"},
        {"tab\there", "control character"},
        {std::string("nul\x01"), "control character"},
        {"del\x7F", "control character"},
        {"back\\slash", "'\\' inside one name"},
        {"for/ward", "'/' inside one name"},
    };
    for (const auto& c : cases) {
        std::string problem = WindowsNamePartProblem(c.part);
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "") << c.part;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.part << ": " << problem;
    }
}

TEST(WindowsNames, AWholeNameNamesThePartAtFault) {
    EXPECT_EQ(WindowsNameProblem({"docs", "2024", "plan.txt"}), "");
    std::string problem = WindowsNameProblem({"docs", "aux", "plan.txt"});
    EXPECT_NE(problem.find("device"), std::string::npos) << problem;
    EXPECT_NE(problem.find("\"aux\""), std::string::npos) << problem;
    // A folder part is judged as a file part is.
    EXPECT_NE(WindowsNameProblem({"folder. ", "x"}), "");
    EXPECT_NE(WindowsNameProblem({"a\\b"}), "");
}

TEST(WindowsNames, Utf8IsCheckedStrictly) {
    for (std::string ok : {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(IsValidUtf8(ok)) << ok;
    for (std::string bad : {"\xFF", "caf\xE9", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xC3", "\xE2\x82", "\x80"})
        EXPECT_FALSE(IsValidUtf8(bad)) << bad;
}

TEST(WindowsNames, NamesThatDifferOnlyInCaseAreFound) {
    CCaseCollisionFinder finder;
    for (const char* name : {"Readme.txt", "a\\b.txt", "README.TXT", "other", "readme.txt", "A\\B.txt",
                             "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xD0\xB4", "\xD0\x94", "same", "same"})
        finder.Add(name);
    auto groups = finder.Collisions();
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0], (std::vector<std::string>{"Readme.txt", "README.TXT", "readme.txt"}));
    EXPECT_EQ(groups[1], (std::vector<std::string>{"a\\b.txt", "A\\B.txt"}));
    EXPECT_EQ(groups[2], (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"}));  // été, ÉTÉ
    EXPECT_EQ(groups[3], (std::vector<std::string>{"\xD0\xB4", "\xD0\x94"}));                      // д, Д
    // Exact duplicates are not a case problem (the stub numbers them anyway).
    EXPECT_EQ(WindowsCaseKey("ABC"), WindowsCaseKey("abc"));
    EXPECT_NE(WindowsCaseKey("\xC3\x9F"), WindowsCaseKey("SS"));  // ß stays itself
}

}  // namespace
}  // namespace lockvane
