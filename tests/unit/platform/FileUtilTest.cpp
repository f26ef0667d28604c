// Atomic output and copies: a target is replaced only by a complete file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/WorkingFolder.h"

namespace lockvane {
namespace {
using test::TempDir;

TEST(AtomicFile, UncommittedOutputLeavesTargetAndNoTemporary) {
    TempDir dir;
    test::WriteFileText(dir / "out", "old");
    {
        CAtomicFile f;
        ASSERT_TRUE(f.Open(dir / "out"));
        std::fputs("partial", f.Stream());
    }
    EXPECT_EQ(test::ReadTree(dir.Path()).size(), 1u);
    EXPECT_EQ(test::ReadFileBytes(dir / "out"), test::Bytes({'o', 'l', 'd'}));
}

TEST(AtomicFile, CommitWithoutReplaceRefusesExistingTarget) {
    TempDir dir;
    test::WriteFileText(dir / "out", "old");
    CAtomicFile f;
    ASSERT_TRUE(f.Open(dir / "out"));
    std::fputs("new", f.Stream());
    EXPECT_FALSE(f.Commit(0644, false));
    EXPECT_EQ(test::ReadTree(dir.Path()).size(), 1u);
}

TEST(CopyFileReplacing, KeepsModeAndReplaces) {
    TempDir dir;
    test::WriteSampleFile(dir / "a", 200000);
    ::chmod((dir / "a").c_str(), 0755);
    test::WriteFileText(dir / "b", "old");
    ASSERT_TRUE(CopyFileReplacing(dir / "a", dir / "b"));
    EXPECT_EQ(test::ReadFileBytes(dir / "a"), test::ReadFileBytes(dir / "b"));
    struct stat st {};
    ::stat((dir / "b").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(CopyFileReplacing(dir / "missing", dir / "c"));
    EXPECT_FALSE(FileExists(dir / "c"));
}

TEST(Text, TrimAndCaseBlindCompare) {
    EXPECT_EQ(Trim(" \t\r\n\v\fab c \n"), "ab c");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_TRUE(EqualsNoCase("ReadMe.TXT", "readme.txt"));
    EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
    EXPECT_LT(CompareNoCase("ab", "ABC"), 0);
    EXPECT_EQ(BareName("/x/y/z.txt"), "z.txt");
}

// What a killed run left is told apart from what a running one holds by the
// lock: only unlocked temporaries of ours go, in files and in working folders.
TEST(Temporaries, OnlyUnlockedOnesOfOursAreRemoved) {
    TempDir dir;
    std::string held;
    CFd holder = CreateLockedTemporary(dir.Path(), held);
    ASSERT_TRUE(holder.Valid());
    test::WriteFileText(dir / ".lockvane-left1", "from a run that was killed");
    test::WriteFileText(dir / ".lockvane", "not one of ours: no suffix");
    test::WriteFileText(dir / "lockvane-keep", "the user's");
    RemoveStaleTemporaries(dir.Path());
    auto tree = test::ReadTree(dir.Path());
    EXPECT_TRUE(tree.count(std::string(BareName(held))));
    EXPECT_FALSE(tree.count(".lockvane-left1"));
    EXPECT_TRUE(tree.count("lockvane-keep"));
    EXPECT_TRUE(tree.count(".lockvane"));
    holder.Reset();
    RemoveStaleTemporaries(dir.Path());
    EXPECT_FALSE(test::ReadTree(dir.Path()).count(std::string(BareName(held))));

    // Working folders in $TMPDIR: a held one stays, a stale one goes when
    // the next run makes its own.
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.Path().c_str(), 1);
    test::WriteFileText(dir / "lockvane-run.stale1/Joiner.exe", "left over");
    {
        CWorkingFolder first;
        ASSERT_TRUE(first.Create());
        CWorkingFolder second;
        ASSERT_TRUE(second.Create());
        EXPECT_TRUE(IsDirectory(first.Path()));
        EXPECT_FALSE(IsDirectory(dir / "lockvane-run.stale1"));
    }
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace lockvane
