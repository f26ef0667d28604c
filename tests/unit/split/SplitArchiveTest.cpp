// Splitting: piece sizes and names around the piece-size boundaries, the
// merger's exact bytes, and failures that leave the archive and no pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "format/PieceTable.h"
#include "archive/SplitArchive.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::TempDir;

constexpr int32_t kSizeKB = 1;
constexpr std::size_t kP = kSizeKB * 1024 + 1;

// A destination folder holding the archive, and a separate working folder
// holding the working merger, as the job lays them out.
struct SplitFixture {
    TempDir dest, work;
    Bytes archive, merger = test::SampleBytes(300, 77);
    std::string ArchivePath() const { return dest / "EncryptionArchive.exe"; }
    std::string WorkingMerger() const { return work / "Joiner.exe"; }
    std::string MergerDestination() const { return dest / "PieceJoiner.exe"; }
    explicit SplitFixture(std::size_t archiveSize) : archive(test::SampleBytes(archiveSize, 5)) {
        test::WriteFileBytes(ArchivePath(), archive);
        test::WriteFileBytes(WorkingMerger(), merger);
    }
    bool Split(CMessageHost& host, int32_t sizeKB = kSizeKB, const std::string& base = "part") const {
        return SplitArchive(host, ArchivePath(), dest.Path(), WorkingMerger(), MergerDestination(), sizeKB, base) ==
               SplitOutcome::Succeeded;
    }
    // Nothing of a failed split is left: the archive as it was, no pieces,
    // no merger in the destination, the working merger unchanged.
    void ExpectUntouched() const {
        auto tree = test::ReadTree(dest.Path());
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree.begin()->first, "EncryptionArchive.exe");
        EXPECT_EQ(tree.begin()->second, archive);
        EXPECT_EQ(test::ReadFileBytes(WorkingMerger()), merger);
    }
};

void ExpectOneError(const test::CRecordingHost& host, const std::string& mentions) {
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].caption, "Encryption");
    EXPECT_EQ(host.messages[0].icon, MessageIcon::Error);
    EXPECT_NE(host.messages[0].text.find("Unable to split the archive"), std::string::npos) << host.messages[0].text;
    EXPECT_NE(host.messages[0].text.find(mentions), std::string::npos) << host.messages[0].text;
}

TEST(SplitArchive, PieceSizesAroundThePieceSize) {
    struct Case { std::size_t size; std::vector<std::size_t> pieces; } cases[] = {
        {0, {0}},
        {100, {100}},
        {kP - 1, {kP - 1}},
        {kP, {kP, 0}},  // the end is only seen by the read after the full piece
        {kP + 1, {kP, 1}},
        {2 * kP + 5, {kP, kP, 5}},
        {3 * kP, {kP, kP, kP, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SplitFixture f(c.size);
        test::CRecordingHost host;
        ASSERT_TRUE(f.Split(host));
        EXPECT_TRUE(host.messages.empty());

        std::vector<std::string> names;
        Bytes joined;
        auto tree = test::ReadTree(f.dest.Path());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            names.push_back(std::to_string(i + 1) + "_part.exe");
            ASSERT_TRUE(tree.count(names.back())) << names.back();
            const Bytes& piece = tree[names.back()];
            EXPECT_EQ(piece.size(), c.pieces[i]);
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(joined, f.archive);
        // The pieces and the merger beside the archive (which is the
        // caller's to remove), nothing else.
        EXPECT_EQ(tree.size(), c.pieces.size() + 2);
        EXPECT_EQ(tree["EncryptionArchive.exe"], f.archive);

        Bytes expectedMerger = f.merger;
        Bytes table = BuildPieceTable(names);
        expectedMerger.insert(expectedMerger.end(), table.begin(), table.end());
        EXPECT_EQ(tree["PieceJoiner.exe"], expectedMerger);
        struct stat st {};
        ASSERT_EQ(::stat(f.MergerDestination().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
}

TEST(SplitArchive, GoldenMergerForOneSmallPiece) {
    TempDir dest, work;
    test::WriteFileText(dest / "EncryptionArchive.exe", "0123456789");
    test::WriteFileText(work / "Joiner.exe", "MZ");
    test::CRecordingHost host;
    ASSERT_EQ(SplitArchive(host, dest / "EncryptionArchive.exe", dest.Path(), work / "Joiner.exe",
                           dest / "PieceJoiner.exe", 100, "ab"),
              SplitOutcome::Succeeded);
    // "MZ", L1 = 8, "1_ab.exe", T = 12, N = 1, 1: worked out by hand.
    const Bytes expected = {'M', 'Z', 8, 0, 0, 0, '1', '_', 'a', 'b', '.', 'e', 'x', 'e',
                            12, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(test::ReadFileBytes(dest / "PieceJoiner.exe"), expected);
    EXPECT_EQ(test::ReadFileBytes(dest / "1_ab.exe"), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
}

TEST(SplitArchive, StalePieceOfAnEarlierRunIsReplaced) {
    SplitFixture f(50);
    test::WriteFileText(f.dest / "1_part.exe", "old piece, much longer than the new one will be........");
    test::CRecordingHost host;
    ASSERT_TRUE(f.Split(host));
    EXPECT_EQ(test::ReadFileBytes(f.dest / "1_part.exe"), f.archive);
}

TEST(SplitArchive, UnusableSettingsAreRefusedBeforeWriting) {
    struct Case { int32_t sizeKB; std::string base; std::string mentions; } cases[] = {
        {0, "part", "piece size"},
        {-4, "part", "piece size"},
        {1, "", "base name"},
        {2097152, "part", "too large"},  // 2^31 + 1 bytes
        {1, "a/b", "\"a/b\""},
        {1, ".", "\".\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizeKB);
        SCOPED_TRACE(c.base);
        SplitFixture f(3000);
        test::CRecordingHost host;
        EXPECT_FALSE(f.Split(host, c.sizeKB, c.base));
        ExpectOneError(host, c.mentions);
        f.ExpectUntouched();
    }
}

TEST(SplitArchive, PieceThatCannotBeWrittenTakesBackEarlierPieces) {
    SplitFixture f(2 * kP + 5);
    // A folder where piece 2 belongs: piece 1 is put in place, piece 2's
    // rename fails, and piece 1 is taken back.
    std::filesystem::create_directory(f.dest / "2_part.exe");
    test::CRecordingHost host;
    EXPECT_FALSE(f.Split(host));
    ExpectOneError(host, "cannot put the pieces in place");
    EXPECT_FALSE(test::ReadTree(f.dest.Path()).count("1_part.exe"));
    std::filesystem::remove(f.dest / "2_part.exe");
    f.ExpectUntouched();
}

TEST(SplitArchive, UnwritableDestinationFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    SplitFixture f(100);
    ASSERT_EQ(::chmod(f.dest.Path().c_str(), 0555), 0);
    test::CRecordingHost host;
    EXPECT_FALSE(f.Split(host));
    ::chmod(f.dest.Path().c_str(), 0755);
    ExpectOneError(host, f.dest / "1_part.exe");
    f.ExpectUntouched();
}

TEST(SplitArchive, MergerThatCannotBeCopiedTakesBackThePieces) {
    SplitFixture f(2 * kP + 5);
    std::filesystem::create_directory(f.MergerDestination());
    test::CRecordingHost host;
    EXPECT_FALSE(f.Split(host));
    ExpectOneError(host, "cannot put the pieces in place");
    std::filesystem::remove(f.MergerDestination());
    f.ExpectUntouched();  // includes the working merger back at its length
}

TEST(SplitArchive, MissingWorkingMergerIsNotCreated) {
    SplitFixture f(100);
    std::filesystem::remove(f.WorkingMerger());
    test::CRecordingHost host;
    EXPECT_FALSE(f.Split(host));
    ExpectOneError(host, f.WorkingMerger());
    EXPECT_FALSE(std::filesystem::exists(f.WorkingMerger()));
    EXPECT_EQ(test::ReadTree(f.dest.Path()).size(), 1u);
}

TEST(SplitArchive, MissingArchive) {
    SplitFixture f(100);
    std::filesystem::remove(f.ArchivePath());
    test::CRecordingHost host;
    EXPECT_FALSE(f.Split(host));
    ExpectOneError(host, f.ArchivePath());
    EXPECT_TRUE(test::ReadTree(f.dest.Path()).empty());
    EXPECT_EQ(test::ReadFileBytes(f.WorkingMerger()), f.merger);
}

// An earlier split in the destination stays whole until the new set is
// complete: a failure while the new pieces are put in place (here a folder
// where the new merger goes) brings every earlier piece back byte for byte.
TEST(SplitArchive, FailedPlacementPutsTheEarlierSetBack) {
    SplitFixture f(2 * kP + 5);
    test::WriteFileText(f.dest / "1_part.exe", "earlier piece one");
    test::WriteFileText(f.dest / "2_part.exe", "earlier piece two");
    auto before = test::ReadTree(f.dest.Path());
    std::filesystem::create_directory(f.MergerDestination());
    test::CRecordingHost host;
    EXPECT_FALSE(f.Split(host));
    std::filesystem::remove(f.MergerDestination());
    EXPECT_EQ(test::ReadTree(f.dest.Path()), before);
    EXPECT_EQ(test::ReadFileBytes(f.WorkingMerger()), f.merger);
}

TEST(SplitArchive, ArchiveNamedLikeAPieceIsNotOverwritten) {
    TempDir dest, work;
    test::WriteSampleFile(dest / "1_part.exe", 3000);
    test::WriteFileText(work / "Joiner.exe", "MZ");
    test::CRecordingHost host;
    EXPECT_EQ(SplitArchive(host, dest / "1_part.exe", dest.Path(), work / "Joiner.exe", dest / "PieceJoiner.exe", 1,
                           "part"),
              SplitOutcome::Failed);
    ExpectOneError(host, dest / "1_part.exe");
    EXPECT_EQ(test::ReadFileBytes(dest / "1_part.exe"), test::SampleBytes(3000));
    EXPECT_EQ(test::ReadTree(dest.Path()).size(), 1u);
}

}  // namespace
}  // namespace lockvane
