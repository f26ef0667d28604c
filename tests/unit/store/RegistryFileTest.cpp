// The registry file itself: where it lives, its text form and escapes, its
// mode, how a damaged file is treated, and concurrent writers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "StoreFixture.h"
#include "platform/FileUtil.h"

namespace lockvane {
namespace {
using test::StoreTest;

// ---- location ----

class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_old = v;
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }
    void Set(const char* value) {
        if (value) ::setenv(m_name, value, 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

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
    EXPECT_FALSE(key.Open("software\\Tessaly"));
    ASSERT_TRUE(key.Create("software\\Tessaly\\Lockvane\\FTP"));
    ASSERT_TRUE(key.SetValue("Name", "one"));
    CRegistryKey again;
    ASSERT_TRUE(again.Open("SOFTWARE\\tessaly\\LOCKVANE\\ftp"));
    EXPECT_EQ(again.QueryValue("nAME"), "one");
    EXPECT_EQ(again.QueryValue("other"), std::nullopt);
    // A key with only a key below it exists too, as in the registry.
    CRegistryKey parent;
    EXPECT_TRUE(parent.Open("software\\tessaly"));
    EXPECT_EQ(parent.ValueCount(), 0u);
    EXPECT_FALSE(parent.Open("software\\Tess"));
}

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
    EXPECT_EQ(RegistryText(), "[k]\n@=\"current\"\n\"b\"=\"1\"\n\"a\"=\"2\"\n");
}

TEST_F(StoreTest, EscapedTextsRoundTripByteForByte) {
    const std::string name = "we\"ird\\name]=@";
    std::string data = "C:\\dir\\\"quoted\"\nsecond line;\r\t]";
    data.push_back('\0');
    data += "\xff\xfe end\\";
    {
        CRegistryKey key;
        ASSERT_TRUE(key.Create("software\\Tessaly\\Lockvane\\FTP"));
        ASSERT_TRUE(key.SetValue(name, data));
        ASSERT_TRUE(key.SetValue("plain", "a\\b\"c"));
    }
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
    for (const char* path : {"", "a]b", "a\nb"}) EXPECT_FALSE(key.Create(path)) << path;
    EXPECT_FALSE(key.IsOpen());
}

// ---- the file on disk ----

TEST_F(StoreTest, FileIsPrivateWhateverTheUmaskAndEarlierMode) {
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
    ASSERT_TRUE(key.SetValue("password", "other"));
    ASSERT_EQ(::stat(m_strRegistry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing is left behind but the file and its lock file.
    auto tree = test::ReadTree(m_dir / "config/lockvane");
    EXPECT_EQ(tree.size(), 2u);
    EXPECT_TRUE(tree.count("registry.lock"));
}

TEST_F(StoreTest, EmptyFileIsAnEmptyStoreNotADamagedOne) {
    WriteRegistry("");
    EXPECT_EQ(LoadFtpEntryNames(), std::vector<std::string>{});
    EXPECT_FALSE(RegistryFileIsDamaged());
    EXPECT_EQ(TakeRegistryLoadProblem(), "");
}

class DamagedFileTest : public StoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedFileTest, ReadsAsEmptyIsReportedOnceAndKeptAsBadOnSave) {
    const std::string damaged = GetParam();
    WriteRegistry(damaged);
    EXPECT_TRUE(RegistryFileIsDamaged());
    EXPECT_EQ(LoadFtpEntryNames(), std::vector<std::string>{});
    LoadCurrentFtpEntry();
    EXPECT_EQ(g_ftpEntryName, "");
    EXPECT_EQ(LookUpFtpEntry("office"), "");

    test::CRecordingHost host;
    ReportSettingsLoadProblem(host);
    ReportSettingsLoadProblem(host);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_NE(host.messages[0].text.find(m_strRegistry), std::string::npos);
    EXPECT_EQ(host.messages[0].caption, kApplicationName);
    EXPECT_EQ(host.messages[0].icon, MessageIcon::Warning);

    // Starting a front end writes nothing over it; the installed paths are
    // still available for this process.
    ASSERT_TRUE(RegisterInstalledProgramsIfMissing("/opt/lv"));
    EXPECT_EQ(ReadInstalledPath(kExePathValueName), "/opt/lv/Unsealer.exe");
    EXPECT_EQ(RegistryText(), damaged);
    EXPECT_FALSE(test::ReadTree(m_dir.Path()).count("config/lockvane/registry.bad"));

    // The user's save replaces it and keeps the damaged file beside it.
    ASSERT_TRUE(SaveFtpEntry({"office", "alice", "secret", "10.0.0.1", "/in"}));
    test::Bytes bad = test::ReadFileBytes(m_strRegistry + ".bad");
    EXPECT_EQ(std::string(bad.begin(), bad.end()), damaged);
    EXPECT_FALSE(RegistryFileIsDamaged());
    EXPECT_EQ(LoadFtpEntryNames(), std::vector<std::string>{"office"});
    // The held-back registration was written with it.
    CRegistryKey product;
    ASSERT_TRUE(product.Open(kProductKeyPath));
    EXPECT_EQ(product.QueryValue(kMergePathValueName), "/opt/lv/Joiner.exe");
    EXPECT_EQ(TakeRegistryLoadProblem(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    ::testing::Values("garbage\n",
                      "\"office\"=\"a;b;c;d\"\n",                  // value before any section
                      "[software\\Tessaly\\Lockvane\\FTP\n",       // unterminated section
                      "[k] trailing\n",                            // text after a section
                      "[k]\n\"office\"=\"a;b;c;d\n",               // unterminated quote
                      "[k]\n\"office\"=\"bad \\x escape\"\n",      // unknown escape
                      "[k]\n\"office\"=a;b;c;d\n",                 // unquoted data
                      "[k]\n\"office\"=dword:00000001\n",          // not a string value
                      "[k]\n\"office\" = \"spaced\"\n"));

TEST_F(StoreTest, UnreadableFileIsReportedAndKeptAsBadOnSave) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    WriteRegistry("[k]\n\"a\"=\"1\"\n");
    ::chmod(m_strRegistry.c_str(), 0);
    EXPECT_EQ(LoadFtpEntryNames(), std::vector<std::string>{});
    EXPECT_NE(TakeRegistryLoadProblem(), "");
    ASSERT_TRUE(SaveFtpEntry({"office", "a", "b", "c", "d"}));
    ::chmod((m_strRegistry + ".bad").c_str(), 0600);
    test::Bytes bad = test::ReadFileBytes(m_strRegistry + ".bad");
    EXPECT_EQ(std::string(bad.begin(), bad.end()), "[k]\n\"a\"=\"1\"\n");
    EXPECT_EQ(LookUpFtpEntry("office"), "a;b;c;d");
}

TEST_F(StoreTest, FolderWhereTheFileShouldBeIsReportedAndMovedAsideOnSave) {
    ASSERT_EQ(::mkdir((m_dir / "config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((m_dir / "config/lockvane").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(m_strRegistry.c_str(), 0700), 0);
    EXPECT_EQ(LoadFtpEntryNames(), std::vector<std::string>{});
    EXPECT_NE(TakeRegistryLoadProblem(), "");
    ASSERT_TRUE(SaveFtpEntry({"office", "a", "b", "c", "d"}));
    EXPECT_TRUE(IsDirectory(m_strRegistry + ".bad"));
    EXPECT_EQ(LookUpFtpEntry("office"), "a;b;c;d");
}

// ---- concurrent writers ----

TEST_F(StoreTest, TwoProcessesSavingAtOnceLoseNoEntry) {
    constexpr int kPerProcess = 40;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            bool ok = true;
            for (int i = 0; i < kPerProcess; ++i) {
                std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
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
        threads.emplace_back([t, &failures] {
            CRegistryKey key;
            if (!key.Create(kFtpKeyPath)) {
                failures[t] = kPerThread;
                return;
            }
            for (int i = 0; i < kPerThread; ++i)
                if (!key.SetValue("t" + std::to_string(t) + "-" + std::to_string(i), "x")) ++failures[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(LoadFtpEntryNames().size(), std::size_t(kThreads * kPerThread));
}

}  // namespace
}  // namespace lockvane
