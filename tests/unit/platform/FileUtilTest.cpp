// Atomic output and copies: a target is replaced only by a complete file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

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

}  // namespace
}  // namespace lockvane
