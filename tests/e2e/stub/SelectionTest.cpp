// The archive's command line beyond the basics: names and folder prefixes
// to extract, list or test only those, the quiet test, and the version.
#include <gtest/gtest.h>

#include <filesystem>

#include "HandMadeArchive.h"
#include "TestSupport.h"

namespace lockvane::test {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test a fresh temporary folder with a hand-made archive of five stored
// records. Folder\subway.txt shares the text "Folder\sub" with the sub folder, so a prefix must
// match whole folder names, not just leading characters.
class SelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        HandArchive hand;
        for (const auto& [name, seed] : std::vector<std::pair<std::string, uint32_t>>{
                 {"Folder\\sub\\a.txt", 1}, {"Folder\\sub\\b.txt", 2}, {"Folder\\other\\c.txt", 3},
                 {"top.txt", 4}, {"Folder\\subway.txt", 5}})
            hand.records.emplace_back(name, SampleBytes(10 + seed, seed));
        // Sizes are 10 + seed, so the records are 11 to 15 bytes; the quiet test below relies on
        // subway.txt being the last record, at 15 bytes.
        m_archive = m_dir / "archive.exe";
        hand.WriteWithStub(m_archive);
    }
    // Callers pass only options and names: the archive itself becomes the program run, and the
    // passphrase goes in through the environment.
    ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), m_archive);
        ProcessOptions options;
        options.env["LOCKVANE_PASSPHRASE"] = "hand made 1";
        return RunRecipient(args, options);
    }

    TempDir m_dir;
    std::string m_archive;
};

TEST_F(SelectionTest, NamesAndFolderPrefixesPickWhatIsExtracted) {
    // Selections cover '/' and '\' separators, a trailing '/', a leading "./" and "--" ending the
    // options; each must select by whole path parts.
    struct Case { std::vector<std::string> selection; std::vector<std::string> expected; } cases[] = {
        {{"Folder/sub"}, {"Folder/sub/a.txt", "Folder/sub/b.txt"}},  // not Folder/subway.txt
        {{"top.txt", "Folder/other/"}, {"top.txt", "Folder/other/c.txt"}},
        {{"Folder\\sub\\b.txt"}, {"Folder/sub/b.txt"}},
        {{"./Folder"}, {"Folder/sub/a.txt", "Folder/sub/b.txt", "Folder/other/c.txt", "Folder/subway.txt"}},
        {{"--", "top.txt"}, {"top.txt"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection.back());
        // Each case extracts into its own new folder t0, t1, and so on, so files from earlier
        // cases never add to tree.size().
        std::string target = m_dir / ("t" + std::to_string(n++));
        std::vector<std::string> args = {"-C", target};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        ProcessResult r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::map<std::string, Bytes> tree = ReadTree(target);
        EXPECT_EQ(tree.size(), c.expected.size());
        for (const auto& path : c.expected) EXPECT_TRUE(tree.count(path)) << path;
        // The summary counts only the selected files, so for example "2 file" must appear for the
        // first case.
        EXPECT_NE(r.out.find(std::to_string(c.expected.size()) + " file"), std::string::npos) << r.out;
    }

    // -l and -t take the same selection.
    ProcessResult list = Run({"-l", "Folder/sub"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("2 files, stored"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("subway"), std::string::npos) << list.out;
    ProcessResult test = Run({"-t", "top.txt"});
    EXPECT_EQ(test.exitCode, 0) << test.err;
    EXPECT_NE(test.out.find("OK  top.txt\n1 file checked"), std::string::npos) << test.out;
}

TEST_F(SelectionTest, ANameThatMatchesNothingIsReportedAndNothingIsDone) {
    std::string target = m_dir / "none";
    // "Folder/su" is only part of a folder name, so it matches nothing. One unmatched name fails
    // the whole run with exit status 3, before the target folder is even created.
    ProcessResult r = Run({"-C", target, "top.txt", "Folder/su", "missing"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("nothing in the archive is named \"Folder/su\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"missing\""), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(SelectionTest, QuietTestShowsOnlyProblemsAndTheSummary) {
    ProcessResult quiet = Run({"-t", "-q"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    // Compared in full: no per-file "OK" lines and nothing at all on standard error.
    EXPECT_EQ(quiet.out, "5 files checked, all intact (stored data has no checksum: only its length and padding "
                         "could be checked)\n");
    EXPECT_EQ(quiet.err, "");

    // A damaged record is still reported.
    Bytes bytes = ReadFileBytes(m_archive);
    // The last cipher byte of Folder\subway.txt (15 bytes: one of padding),
    // before its bodyLength, name and nameLength and the trailer.
    bytes[bytes.size() - 8 - 4 - 17 - 4 - 1] ^= 0x55;
    // The damaged copy gets owner permissions so it can run, and m_archive is repointed because
    // Run always starts m_archive.
    std::string damaged = m_dir / "damaged.exe";
    WriteFileBytes(damaged, bytes);
    fs::permissions(damaged, fs::perms::owner_all);
    m_archive = damaged;
    ProcessResult r = Run({"-t", "--quiet"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("is damaged"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("OK"), std::string::npos) << r.out;
}

TEST_F(SelectionTest, VersionIsTheProjects) {
    ProcessResult r = Run({"--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Opened by lockvane-cli, the version is lockvane-cli's.
    const std::string program = RecipientRunnerOpens() ? "lockvane-cli" : "archive.exe";
    // The expected form is the program name, then "(Lockvane)", then the project version.
    EXPECT_EQ(r.out, program + " (Lockvane) " + LOCKVANE_VERSION + "\n");
}

}  // namespace
}  // namespace lockvane::test
