// The registry file itself: where it lives, its text form and escapes, its
// mode, hand-edited and unreadable files, links, and concurrent writers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "StoreFixture.h"
#include "platform/FileUtil.h"

namespace lockvane {
namespace {
using test::StoreTest;

// ---- location ----

class ScopedEnv {
public:
    // Keeps the name pointer rather than a copy, so the name must outlive the guard; the callers
    // pass string literals.
    explicit ScopedEnv(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_old = v;
    }
    // Puts back the value seen at construction, or unsets the variable when it had none then.
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }
    // A null value unsets the variable, so a case can test unset apart from the empty string.
    void Set(const char* value) {
        if (value) ::setenv(m_name, value, 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    // Empty when the variable was unset at construction; that is what makes the destructor unset
    // it rather than set it to "".
    std::optional<std::string> m_old;
};

// The three variables are tried in order: a non-empty LOCKVANE_REGISTRY as given, then an absolute
// XDG_CONFIG_HOME plus lockvane/registry, then HOME plus .config/lockvane/registry; with {nullptr,
// "relative", "/h"} that gives "/h/.config/lockvane/registry", and with none set the path is
// empty.
TEST(RegistryFilePath, EnvironmentDecidesInOrder) {
    struct Case {
        const char* registry;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/r/registry", "/x", "/h", "/r/registry"},
        {"", "/x", "/h", "/x/lockvane/registry"},           // empty counts as unset
        {nullptr, "/x", "/h", "/x/lockvane/registry"},
        {nullptr, "relative", "/h", "/h/.config/lockvane/registry"},  // relative XDG is invalid
        {nullptr, nullptr, "/h", "/h/.config/lockvane/registry"},
        {nullptr, nullptr, nullptr, ""},
    };
    // The guards restore the caller's environment when the test ends, whatever the cases set.
    ScopedEnv registry("LOCKVANE_REGISTRY"), xdg("XDG_CONFIG_HOME"), home("HOME");
    for (const Case& c : cases) {
        registry.Set(c.registry);
        xdg.Set(c.xdg);
        home.Set(c.home);
        EXPECT_EQ(RegistryFilePath(), c.expected);
    }
}

// ---- keys and values ----

TEST_F(StoreTest, KeyPathsAndValueNamesIgnoreLetterCase) {
    CRegistryKey key;
    // Open finds only existing keys; it does not create one.
    EXPECT_FALSE(key.Open("software\\Tessaly"));
    ASSERT_TRUE(key.Create("software\\Tessaly\\Lockvane\\FTP"));
    ASSERT_TRUE(key.SetValue("Name", "one"));
    CRegistryKey again;
    // Every letter's case is changed in the path and again in the value name, and the same key and
    // value are still found.
    ASSERT_TRUE(again.Open("SOFTWARE\\tessaly\\LOCKVANE\\ftp"));
    EXPECT_EQ(again.QueryValue("nAME"), "one");
    // A name that is not there gives nullopt rather than an empty string, so absent and empty stay
    // apart.
    EXPECT_EQ(again.QueryValue("other"), std::nullopt);
    // A key with only a key below it exists too, as in the registry.
    CRegistryKey parent;
    EXPECT_TRUE(parent.Open("software\\tessaly"));
    EXPECT_EQ(parent.ValueCount(), 0u);
    // "Tess" is only part of a path segment, so it does not match the existing key.
    EXPECT_FALSE(parent.Open("software\\Tess"));
}

// The default value has the empty name and is written as @=; it is listed first although it was
// set second, and the named values keep the order they were set in, not sorted.
TEST_F(StoreTest, DefaultValueIsEnumeratedFirstWithTheEmptyName) {
    CRegistryKey key;
    ASSERT_TRUE(key.Create("k"));
    ASSERT_TRUE(key.SetValue("b", "1"));
    ASSERT_TRUE(key.SetValue("", "current"));
    ASSERT_TRUE(key.SetValue("a", "2"));
    std::vector<std::string> names;
    std::string name;
    for (std::size_t i = 0; key.EnumValueName(i, name); ++i) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"", "b", "a"}));
    EXPECT_EQ(key.QueryValue(""), "current");
    // RegistryText is the raw file, so this fixes the text form: the section header, the @ line,
    // then the named lines, each ending in \n.
    EXPECT_EQ(RegistryText(), "[k]\n@=\"current\"\n\"b\"=\"1\"\n\"a\"=\"2\"\n");
}

// The name holds every character with a meaning in the text form, and the data a newline, CR, tab,
// NUL, non-UTF-8 bytes and a trailing backslash; all of them must come back exactly.
TEST_F(StoreTest, EscapedTextsRoundTripByteForByte) {
    const std::string name = "we\"ird\\name]=@";
    std::string data = "C:\\dir\\\"quoted\"\nsecond line;\r\t]";
    // Added with push_back, since a NUL inside the literal would end the string there.
    data.push_back('\0');
    data += "\xff\xfe end\\";
    {
        CRegistryKey key;
        ASSERT_TRUE(key.Create("software\\Tessaly\\Lockvane\\FTP"));
        ASSERT_TRUE(key.SetValue(name, data));
        ASSERT_TRUE(key.SetValue("plain", "a\\b\"c"));
    }
    // In the file a backslash is written as two backslashes and a quote as backslash-quote.
    EXPECT_NE(RegistryText().find("\"plain\"=\"a\\\\b\\\"c\"\n"), std::string::npos);
    CRegistryKey key;
    ASSERT_TRUE(key.Open("software\\Tessaly\\Lockvane\\FTP"));
    std::string first;
    ASSERT_TRUE(key.EnumValueName(0, first));
    EXPECT_EQ(first, name);
    EXPECT_EQ(key.QueryValue(name), data);
    EXPECT_EQ(key.QueryValue("plain"), "a\\b\"c");
    EXPECT_EQ(TakeRegistryLoadProblem(), "");
}

TEST_F(StoreTest, BadKeyPathsAreRefused) {
    CRegistryKey key;
    // None of these could be written as a one-line section header, so Create refuses each of them
    // and leaves the key closed.
    for (const char* path : {"", "a]b", "a\nb"}) EXPECT_FALSE(key.Create(path)) << path;
    EXPECT_FALSE(key.IsOpen());
}

// ---- the file on disk ----

TEST_F(StoreTest, FileIsPrivateWhateverTheUmaskAndEarlierMode) {
    // With umask 0 a newly created file would get its full requested mode, so the 0600 file and
    // 0700 folder checked below must come from the store itself.
    mode_t oldMask = ::umask(0);
    CRegistryKey key;
    bool created = key.Create("k") && key.SetValue("password", "secret");
    ::umask(oldMask);
    ASSERT_TRUE(created);
    struct stat st {};
    ASSERT_EQ(::stat(m_strRegistry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((m_dir / "config/lockvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(m_strRegistry.c_str(), 0644);
    // The mode was loosened by hand to 0644, and the next save sets it back to 0600.
    ASSERT_TRUE(key.SetValue("password", "other"));
    ASSERT_EQ(::stat(m_strRegistry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing is left behind but the file and its lock file.
    auto tree = test::ReadTree(m_dir / "config/lockvane");
    // Just the registry and registry.lock, so no temporary file from a save is left behind.
    EXPECT_EQ(tree.size(), 2u);
    EXPECT_TRUE(tree.count("registry.lock"));
}

// An empty file holds no keys and counts neither as unreadable nor as a load problem.
TEST_F(StoreTest, EmptyFileIsAnEmptyStore) {
    WriteRegistry("");
    EXPECT_EQ(LoadFtpEntryNames(), std::vector<std::string>{});
    EXPECT_FALSE(RegistryFileIsUnreadable());
    EXPECT_EQ(TakeRegistryLoadProblem(), "");
}

// A file edited by hand: what it holds is read, lines that cannot be read are
// reported once (by number) and skipped, and a save changes only the lines
// of the values it sets, every other byte staying as it was.
struct HandEditedCase {
    const char* what;
    const char* before;
    std::vector<std::string> names;
    const char* current;
    const char* badLines;  // "" when nothing is reported
    const char* after;     // once "new" is saved
};

// Runs each HandEditedCase on top of StoreTest's registry file.
class HandEditedFileTest : public StoreTest, public ::testing::WithParamInterface<HandEditedCase> {};

TEST_P(HandEditedFileTest, ReadsGoodLinesReportsBadOnesAndSaveKeepsEveryOtherByte) {
    const HandEditedCase& c = GetParam();
    WriteRegistry(c.before);
    EXPECT_FALSE(RegistryFileIsUnreadable());
    EXPECT_EQ(LoadFtpEntryNames(), c.names);
    // Sets g_ftpEntryName from the section's @ value; with no @ line, as in several cases, it
    // stays empty.
    LoadCurrentFtpEntry();
    EXPECT_EQ(g_ftpEntryName, c.current);
    std::string problem = TakeRegistryLoadProblem();
    if (*c.badLines) {
        EXPECT_NE(problem.find(m_strRegistry), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.badLines), std::string::npos) << problem;
    } else {
        EXPECT_EQ(problem, "");
    }
    // The expected texts show where the saved lines go: a value already present is rewritten where
    // it first stands, with its duplicates dropped; a missing @ goes right after the header; a
    // missing named value follows the last readable value, keeping the file's line ends.
    ASSERT_TRUE(SaveFtpEntry({"new", "u", "p", "h", "/d"})) << LastSettingsWriteProblem();
    EXPECT_EQ(RegistryText(), c.after);
    // The four fields after the name are stored joined by semicolons.
    EXPECT_EQ(LookUpFtpEntry("new"), "u;p;h;/d");
    // Reported once per process, however often the file is read again.
    EXPECT_EQ(TakeRegistryLoadProblem(), "");
    // Unreadable lines stay in the file itself and are not moved aside into a registry.bad copy.
    EXPECT_FALSE(test::ReadTree(m_dir.Path()).count("config/lockvane/registry.bad"));
}

// The `what` strings become test names, so they use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandEditedFileTest,
    ::testing::Values(
        HandEditedCase{"crlf",
                       "[software\\Tessaly\\Lockvane\\FTP]\r\n@=\"office\"\r\n\"office\"=\"a;b;c;d\"\r\n",
                       {"office"},
                       "office",
                       "",
                       "[software\\Tessaly\\Lockvane\\FTP]\r\n@=\"new\"\r\n\"office\"=\"a;b;c;d\"\r\n"
                       "\"new\"=\"u;p;h;/d\"\r\n"},
        HandEditedCase{"bom_comments_blanks_no_last_line_end",
                       "\xEF\xBB\xBF; written by hand\n\n[software\\Tessaly\\Lockvane\\FTP]  \n"
                       "  ; the office server\n\"office\"=\"a;b;c;d\"\t \n@=\"office\"",
                       {"office"},
                       "office",
                       "",
                       "\xEF\xBB\xBF; written by hand\n\n[software\\Tessaly\\Lockvane\\FTP]  \n"
                       "  ; the office server\n\"office\"=\"a;b;c;d\"\t \n@=\"new\"\n\"new\"=\"u;p;h;/d\"\n"},
        HandEditedCase{"bad_lines_between_good_ones",
                       "[software\\Tessaly\\Lockvane\\FTP]\n\"office\"=\"a;b;c;d\"\ngarbage here\n"
                       "\"broken\"=\"x\n\"home\"=\"e;f;g;h\"\n[unclosed\n",
                       {"office", "home"},
                       "",
                       "lines 3, 4, 6",
                       "[software\\Tessaly\\Lockvane\\FTP]\n@=\"new\"\n\"office\"=\"a;b;c;d\"\ngarbage here\n"
                       "\"broken\"=\"x\n\"home\"=\"e;f;g;h\"\n\"new\"=\"u;p;h;/d\"\n[unclosed\n"},
        HandEditedCase{"value_before_any_section_and_unknown_forms",
                       "\"stray\"=\"1\"\n[software\\Tessaly\\Lockvane\\FTP]\n\"office\"=dword:00000001\n"
                       "\"office\" = \"spaced\"\n\"x\"=\"bad \\q escape\"\n",
                       {},
                       "",
                       "lines 1, 3, 4, 5",
                       // No good value in the section: new ones follow its header.
                       "\"stray\"=\"1\"\n[software\\Tessaly\\Lockvane\\FTP]\n@=\"new\"\n\"new\"=\"u;p;h;/d\"\n"
                       "\"office\"=dword:00000001\n\"office\" = \"spaced\"\n\"x\"=\"bad \\q escape\"\n"},
        HandEditedCase{"multi_line_value_and_duplicate",
                       "[software\\Tessaly\\Lockvane\\FTP]\n\"new\"=\"old\nstill old\"\n\"new\"=\"older\"\n",
                       {"new"},
                       "",
                       "",
                       "[software\\Tessaly\\Lockvane\\FTP]\n@=\"new\"\n\"new\"=\"u;p;h;/d\"\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// What cannot be read at all is reported with its path and never replaced,
// moved or renamed: saving fails and says why, and everything it holds is
// still there when the cause is fixed.
TEST_F(StoreTest, FileThatCannotBeReadIsReportedAndNeverReplaced) {
    // make puts something unreadable at the path; needsNonRoot marks the case that only file
    // permissions make unreadable.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool needsNonRoot;
    };
    const Case cases[] = {
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"no_permission",
         [](const std::string& p) {
             test::WriteFileText(p, "[k]\n\"a\"=\"1\"\n");
             ::chmod(p.c_str(), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads any file
        test::TempDir dir;
        const std::string path = dir / "registry";
        ::setenv("LOCKVANE_REGISTRY", path.c_str(), 1);
        // Clears any problem left by an earlier case, so the report checked below belongs to this
        // one.
        ForgetRegistryLoadProblem();
        c.make(path);
        struct stat before {};
        // lstat records the entry itself, not anything it points to, so its inode and mode can
        // later show it was neither replaced nor changed.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        EXPECT_TRUE(RegistryFileIsUnreadable());
        EXPECT_EQ(LoadFtpEntryNames(), std::vector<std::string>{});
        std::string problem = TakeRegistryLoadProblem();
        EXPECT_NE(problem.find("\"" + path + "\" could not be read"), std::string::npos) << problem;

        // Saving fails instead of writing a new file over the entry, and the problem it reports
        // names the path.
        EXPECT_FALSE(SaveFtpEntry({"office", "alice", "secret", "10.0.0.1", "/in"}));
        EXPECT_NE(LastSettingsWriteProblem().find(path), std::string::npos) << LastSettingsWriteProblem();
        // A front end's start neither writes nor fails: the paths are kept in memory.
        ASSERT_TRUE(RegisterInstalledProgramsIfMissing("/opt/lv"));
        // The path was kept in memory: the folder given, joined with Unsealer.exe.
        EXPECT_EQ(ReadInstalledPath(kExePathValueName), "/opt/lv/Unsealer.exe");

        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // The same inode and mode mean the entry was not replaced, renamed or turned into another
        // kind of file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        auto tree = test::ReadTree(dir.Path());
        // No sibling with .bad in its name appears in the folder.
        for (const auto& [name, bytes] : tree) EXPECT_EQ(name.find(".bad"), std::string::npos) << name;
        ::chmod(path.c_str(), 0600);
    }
    ::setenv("LOCKVANE_REGISTRY", m_strRegistry.c_str(), 1);
}

TEST_F(StoreTest, SymbolicLinkAtTheSettingsPathIsWrittenThroughToItsTarget) {
    // A relative link into another folder, as dotfile managers make them,
    // and a link whose target does not exist yet.
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists);
        test::TempDir dir;
        std::filesystem::create_directories(dir / "dotfiles");
        std::filesystem::create_directories(dir / "config");
        const std::string target = dir / "dotfiles/lockvane-registry";
        const std::string link = dir / "config/registry";
        if (targetExists) test::WriteFileText(target, "; mine\n[software\\Tessaly\\Lockvane\\FTP]\n");
        // The link text is relative to the link's own folder, so it resolves into dotfiles; a save
        // that replaced the link with a regular file would fail the S_ISLNK check below.
        ASSERT_EQ(::symlink("../dotfiles/lockvane-registry", link.c_str()), 0);
        ::setenv("LOCKVANE_REGISTRY", link.c_str(), 1);

        ASSERT_TRUE(SaveFtpEntry({"office", "a", "b", "c", "d"})) << LastSettingsWriteProblem();
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        test::Bytes bytes = test::ReadFileBytes(target);
        std::string text(bytes.begin(), bytes.end());
        // (Installed paths held back by an earlier test may follow.)
        const std::string expected = std::string(targetExists ? "; mine\n[software\\Tessaly\\Lockvane\\FTP]\n"
                                                              : "[software\\Tessaly\\Lockvane\\FTP]\n") +
                                     "@=\"office\"\n\"office\"=\"a;b;c;d\"\n";
        // Only the start is compared, because more lines may follow it.
        EXPECT_EQ(text.substr(0, expected.size()), expected);
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // stat follows the link, so this checks that the private mode was set on the target.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(LookUpFtpEntry("office"), "a;b;c;d");
    }
    ::setenv("LOCKVANE_REGISTRY", m_strRegistry.c_str(), 1);
}

// ---- concurrent writers ----

TEST_F(StoreTest, TwoProcessesSavingAtOnceLoseNoEntry) {
    // Two forked processes each save forty entries under their own prefix, all into the same file.
    constexpr int kPerProcess = 40;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            bool ok = true;
            for (int i = 0; i < kPerProcess; ++i) {
                std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
                // The save comes before && ok, so it still runs after an earlier failure.
                ok = SaveFtpEntry({name, "user", "pw", "10.0.0.1", "/" + name}) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> names = LoadFtpEntryNames();
    // All eighty names appear, each exactly once and with its own value, so no save overwrote an
    // entry another process had saved.
    EXPECT_EQ(names.size(), 2u * kPerProcess);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kPerProcess; ++i) {
            std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
            EXPECT_EQ(LookUpFtpEntry(name), "user;pw;10.0.0.1;/" + name);
        }
    // Each process's own entries keep the order it saved them in.
    for (int p = 0; p < 2; ++p) {
        std::vector<std::string> own, expected;
        for (const auto& n : names)
            if (n.rfind("p" + std::to_string(p) + "-", 0) == 0) own.push_back(n);
        for (int i = 0; i < kPerProcess; ++i) expected.push_back("p" + std::to_string(p) + "-" + std::to_string(i));
        EXPECT_EQ(own, expected);
    }
}

TEST_F(StoreTest, ThreadsWritingThroughTheirOwnKeysLoseNoValue) {
    constexpr int kThreads = 4, kPerThread = 25;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread opens its own key on the same path, and counts failures only in its own
        // slot, so no counter is written from two threads.
        threads.emplace_back([t, &failures] {
            CRegistryKey key;
            if (!key.Create(kFtpKeyPath)) {
                // A failed Create counts as every one of the thread's writes failing.
                failures[t] = kPerThread;
                return;
            }
            for (int i = 0; i < kPerThread; ++i)
                if (!key.SetValue("t" + std::to_string(t) + "-" + std::to_string(i), "x")) ++failures[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // All 100 values the threads wrote under the FTP key are there.
    EXPECT_EQ(LoadFtpEntryNames().size(), std::size_t(kThreads * kPerThread));
}

}  // namespace
}  // namespace lockvane
