// The names Windows cannot hold: one table of names a Linux sender can make,
// each with the verdict the sealing side warns with and the Windows stub
// skips by; names that Windows takes as one; and the UTF-8 check.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "archive/RecipientPrograms.h"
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

// Pairs of names and whether Windows takes them as one. Windows upper-cases
// both names by its table of one-to-one capitals, one UTF-16 unit at a time
// (the pairs were checked against Microsoft's published upper-case table and
// against LCMapStringEx under Wine): letters of every script pair up, but a
// character whose capital is two letters (ß), or whose capital belongs to
// another small letter (ı, ſ, ς, µ, ǅ, ẛ), stays itself, and nothing beyond
// U+FFFF pairs.
struct CasePair {
    const char* a;
    const char* b;
    bool bOneName;
};
const CasePair kCasePairs[] = {
    {"notes.txt", "NOTES.TXT", true},
    {"été", "ÉTÉ", true},                       // Latin-1
    {"ǆemal", "Ǆemal", true},                  // Latin Extended-B: U+01C6, U+01C4
    {"ƀ", "Ƀ", true},                          // U+0180, U+0243
    {"ǅemal", "Ǆemal", false},                 // title case U+01C5 is not U+01C4's small letter
    {"ǅemal", "ǆemal", false},
    {"ḁ", "Ḁ", true},                          // Latin Extended Additional: U+1E01, U+1E00
    {"ẛ", "Ṡ", false},                         // long s with dot: its capital belongs to ṡ
    {"ᾀ", "ᾈ", true},                          // Greek Extended: U+1F80, U+1F88
    {"σ", "Σ", true},
    {"ς", "Σ", false},                         // final sigma
    {"µ", "Μ", false},                         // micro sign, Greek capital mu
    {"ёлка", "ЁЛКА", true},                    // Cyrillic
    {"աշուն", "ԱՇՈՒՆ", true},                  // Armenian
    {"ⴀ", "Ⴀ", true},                          // Georgian: Nuskhuri U+2D00, Asomtavruli U+10A0
    {"ꭰ", "Ꭰ", true},                          // Cherokee: U+AB70, U+13A0
    {"ᏸ", "Ᏸ", true},                          // U+13F8, U+13F0
    {"ⰰ", "Ⰰ", true},                          // Glagolitic
    {"ａｂｃ", "ＡＢＣ", true},                // fullwidth letters
    {"straße", "STRASSE", false},              // ß has no one-letter capital
    {"straße", "straẞe", false},               // nor is ẞ its capital
    {"ısı", "ISI", false},                     // Turkish dotless i is not I's small letter
    {"ısı", "isi", false},
    {"İz", "iz", false},                       // nor is the dotted capital I i's capital
    {"İz", "Iz", false},
    {"ſ", "S", false},                         // long s
    {"\xE2\x84\xAA", "K", false},              // Kelvin sign U+212A
    {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},  // Deseret U+10428, U+10400: beyond U+FFFF
};

TEST(WindowsNames, LettersOfEveryScriptPairAsWindowsPairsThem) {
    for (const CasePair& pair : kCasePairs) {
        if (pair.bOneName)
            EXPECT_EQ(WindowsCaseKey(pair.a), WindowsCaseKey(pair.b)) << pair.a << " " << pair.b;
        else
            EXPECT_NE(WindowsCaseKey(pair.a), WindowsCaseKey(pair.b)) << pair.a << " " << pair.b;
    }
    // The key is an upper-case form: a name already in capitals keeps it.
    EXPECT_EQ(WindowsCaseKey("ԱՇՈՒՆ"), "ԱՇՈՒՆ");
    EXPECT_EQ(WindowsCaseKey("ǆ"), "Ǆ");
}

// The sender's warning over real files: each pair in a folder of its own,
// and exactly the pairs Windows takes as one are named, as one group each.
TEST(WindowsNames, TheSenderIsWarnedOfExactlyThePairsWindowsTakesAsOne) {
    test::TempDir dir;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < std::size(kCasePairs); ++i) {
        const std::string folder = dir / ("src/" + std::to_string(i) + "/");
        test::WriteFileText(folder + kCasePairs[i].a, "a");
        test::WriteFileText(folder + kCasePairs[i].b, "b");
        expected += kCasePairs[i].bOneName;
    }
    test::CRecordingHost host;
    EXPECT_EQ(WarnAboutWindowsNames(host, {dir / "src"}, WalkOptions{}), expected);
    ASSERT_EQ(host.messages.size(), 1u);
    const std::string& details = host.lastDetails;
    for (std::size_t i = 0; i < std::size(kCasePairs); ++i) {
        const std::string folder = "src/" + std::to_string(i) + "/";
        const std::size_t at = details.find(folder);
        if (!kCasePairs[i].bOneName) {
            EXPECT_EQ(at, std::string::npos) << kCasePairs[i].a << " " << kCasePairs[i].b << "\n" << details;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << kCasePairs[i].a << "\n" << details;
        const std::string line = details.substr(at, details.find('\n', at) - at);
        for (const char* name : {kCasePairs[i].a, kCasePairs[i].b})
            EXPECT_NE(line.find(folder + name), std::string::npos) << name << "\n" << line;
        EXPECT_NE(line.find("differ only in letter case"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace lockvane
