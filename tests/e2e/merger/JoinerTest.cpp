// The real Joiner.exe, completed by a real split, run as the recipient would
// run it: the archive comes back byte for byte, and every refusal writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "HandMadeArchive.h"
#include "TestSupport.h"
#include "format/PieceTable.h"
#include "archive/SplitArchive.h"
#include "platform/FileUtil.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::TempDir;

// A real archive (the built stub and one record) whose name is padded by
// `namePadding` bytes, so a test can give it the size it needs.
Bytes RealArchive(std::size_t namePadding = 0, std::size_t dataSize = 64 * 1024) {
    test::HandArchive hand;
    // Each byte of padding lengthens the record's name, and so the built archive, by one byte, so
    // callers can tune the size by bytes; the record's data length stays `dataSize` whatever the
    // padding.
    hand.records.push_back({"data" + std::string(namePadding, 'n') + ".bin", test::SampleBytes(dataSize, 9)});
    Bytes archive = test::ReadFileBytes(test::RecipientProgram("Unsealer.exe"));
    Bytes appended = hand.Build();
    archive.insert(archive.end(), appended.begin(), appended.end());
    return archive;
}

// The split size that cuts `archive` into about `pieces` pieces.
int32_t SizeKBFor(const Bytes& archive, std::size_t pieces) {
    // Rounds the per-piece size up and adds 1 KB, so that `pieces` pieces always cover the
    // archive. For example, 200000 bytes in 3: the ceiling is 66667, /1024 gives 65, +1 gives 66,
    // so P = 67585 and 200000 / P + 1 = 3 pieces.
    return int32_t((archive.size() + pieces - 1) / pieces / 1024 + 1);
}

// A destination after a split: pieces and PieceJoiner.exe, nothing else.
struct SplitDestination {
    // `dest` ends up holding only the pieces and PieceJoiner.exe; `work` holds the bare merger
    // that the split copies from, so it never shows up in `dest`.
    TempDir dest, work;
    Bytes archive;
    std::size_t pieces = 0;
    std::string Joiner() const { return dest / "PieceJoiner.exe"; }
    // Writes the archive into `dest`, splits it there and then deletes the original, so a join has
    // to rebuild it from the pieces alone.
    SplitDestination(Bytes bytes, int32_t sizeKB, const std::string& base = "part") : archive(std::move(bytes)) {
        test::WriteFileBytes(dest / "EncryptionArchive.exe", archive);
        EXPECT_TRUE(CopyFileReplacing(test::RecipientProgram("Joiner.exe"), work / "Joiner.exe"));
        test::CRecordingHost host;
        EXPECT_EQ(SplitArchive(host, dest / "EncryptionArchive.exe", dest.Path(), work / "Joiner.exe", Joiner(),
                               sizeKB, base),
                  SplitOutcome::Succeeded);
        // A clean split reports no messages to the host.
        EXPECT_TRUE(host.messages.empty());
        std::filesystem::remove(dest / "EncryptionArchive.exe");
        const std::size_t p = std::size_t(sizeKB) * 1024 + 1;
        // For example, 2.5 P gives 2 + 1 = 3 pieces, and exactly 2 P also gives 3, the third of
        // them empty.
        pieces = archive.size() / p + 1;  // an exact multiple ends with an empty piece
    }
    // About `count` pieces of a real archive.
    explicit SplitDestination(std::size_t count) : SplitDestination(RealArchive(), SizeKBFor(RealArchive(), count)) {}
    // Uses the piece names produced by the default base "part".
    std::string Piece(std::size_t number) const { return dest / (std::to_string(number) + "_part.exe"); }
    test::ProcessResult Run(const std::vector<std::string>& args = {}, const std::string& cwd = {}) const {
        std::vector<std::string> argv = {Joiner()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ProcessOptions options;
        options.workingDirectory = cwd;
        return test::RunRecipient(argv, options);
    }
};

// Only the permission bits; 0 when stat fails, so a missing file fails any nonzero mode check.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

TEST(Joiner, RebuildsTheArchiveByteForByte) {
    // An archive of exactly two pieces' size: the name's length is chosen
    // so that the size is 2P with P = KB * 1024 + 1; a third, empty piece follows.
    const std::size_t base = RealArchive().size();
    // Pads the size up to 2 modulo 2048, because 2 P = 2048 KB + 2. For example, base 70000 has
    // remainder 368, so padding = (4098 - 368) % 2048 = 1682 and the size is 71682; then exactKB =
    // (35841 - 1) / 1024 = 35 and P = 35841, exactly half.
    const std::size_t padding = (2 * 2048 + 2 - base % 2048) % 2048;
    Bytes exact = RealArchive(padding);
    ASSERT_EQ(exact.size() % 2048, 2u);
    const int32_t exactKB = int32_t((exact.size() / 2 - 1) / 1024);

    struct Case { const char* what; Bytes archive; int32_t sizeKB; } cases[] = {
        {"one piece", RealArchive(), SizeKBFor(RealArchive(), 1)},
        {"two full and an empty one", exact, exactKB},
        {"three pieces", RealArchive(), SizeKBFor(RealArchive(), 3)},
        {"twenty pieces", RealArchive(), SizeKBFor(RealArchive(), 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SplitDestination d(c.archive, c.sizeKB);
        // The pieces plus PieceJoiner.exe.
        ASSERT_EQ(test::ReadTree(d.dest.Path()).size(), d.pieces + 1);
        auto r = d.Run();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_EQ(test::ReadFileBytes(d.dest / "EncryptionArchive.exe"), d.archive);
        // Executable for whoever the umask lets run it.
        mode_t mask = ::umask(022);
        ::umask(mask);
        // The mask was read by setting it and putting it back. The joined archive must carry 0777
        // minus that mask.
        EXPECT_EQ(ModeOf(d.dest / "EncryptionArchive.exe"), 0777u & ~mask);
        // Only the joined archive was added.
        EXPECT_EQ(test::ReadTree(d.dest.Path()).size(), d.pieces + 2);
    }
    // Also checked outside the loop: an exact multiple really does give a third piece of zero
    // bytes.
    SplitDestination exactSplit(exact, exactKB);
    EXPECT_EQ(exactSplit.pieces, 3u);
    EXPECT_EQ(test::ReadFileBytes(exactSplit.Piece(3)).size(), 0u);
}

TEST(Joiner, FindsPiecesBesideItselfNotInTheCurrentFolder) {
    SplitDestination d(3);
    TempDir elsewhere;
    // The working folder differs from the pieces' folder. Pieces are looked up beside the merger,
    // and the output goes there too, so `elsewhere` stays empty.
    auto r = d.Run({}, elsewhere.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(d.dest / "EncryptionArchive.exe"), d.archive);
    EXPECT_TRUE(test::ReadTree(elsewhere.Path()).empty());
}

TEST(Joiner, MissingPieceIsNamedAndNothingIsWritten) {
    SplitDestination d(5);
    // At least four pieces, so piece 3 is not the last and piece 4 still exists, which makes the
    // check below that only the first gap is named meaningful.
    ASSERT_GE(d.pieces, 4u);
    std::filesystem::remove(d.dest / "3_part.exe");
    // Snapshot of the folder, so a refusal can be shown to have changed nothing.
    auto before = test::ReadTree(d.dest.Path());
    auto r = d.Run();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("PieceJoiner: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3_part.exe"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("4_part.exe"), std::string::npos) << r.err;  // the first missing one only
    EXPECT_EQ(test::ReadTree(d.dest.Path()), before);
}

TEST(Joiner, ExistingOutputNeedsOverwrite) {
    SplitDestination d(3);
    // The existing output is refused with exit 3 and kept byte for byte; only the second run, with
    // --overwrite, replaces it.
    test::WriteFileText(d.dest / "EncryptionArchive.exe", "keep me");
    auto r = d.Run();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("--overwrite"), std::string::npos) << r.err;
    EXPECT_EQ(test::ReadFileBytes(d.dest / "EncryptionArchive.exe"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

    r = d.Run({"--overwrite"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(d.dest / "EncryptionArchive.exe"), d.archive);
}

TEST(Joiner, OutputOption) {
    SplitDestination d(3);
    TempDir out;
    auto r = d.Run({"-o", out / "joined.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(out / "joined.bin"), d.archive);
    mode_t mask = ::umask(022);
    ::umask(mask);
    // (Windows has no mode bits: a program runs by its name there.)
    if (test::RecipientSystem() != "windows-x86_64") EXPECT_EQ(ModeOf(out / "joined.bin"), 0777u & ~mask);
    // With -o, the default output beside the pieces is never created.
    EXPECT_FALSE(std::filesystem::exists(d.dest / "EncryptionArchive.exe"));

    // A relative name is taken from the current folder, as usual.
    r = d.Run({"--output", "rel.exe"}, out.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(out / "rel.exe"), d.archive);
}

TEST(Joiner, RefusesToWriteOverAPieceOrItself) {
    SplitDestination d(3);
    auto before = test::ReadTree(d.dest.Path());
    // Even with --overwrite, writing onto a piece or onto the merger itself is refused: the error
    // names the target and the folder is unchanged.
    for (const std::string target : {"2_part.exe", "PieceJoiner.exe"}) {
        auto r = d.Run({"-o", d.dest / target, "--overwrite"});
        EXPECT_EQ(r.exitCode, 3) << target;
        EXPECT_NE(r.err.find(target), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadTree(d.dest.Path()), before) << target;
    }
}

TEST(Joiner, BareMergerSaysItHoldsNoTable) {
    TempDir dir;
    // A merger with no table appended is run on its own; it exits with 2 and the folder still
    // holds only itself.
    ASSERT_TRUE(CopyFileReplacing(test::RecipientProgram("Joiner.exe"), dir / "Joiner.exe"));
    auto r = test::RunRecipient({dir / "Joiner.exe"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("holds no piece table"), std::string::npos) << r.err;
    EXPECT_EQ(test::ReadTree(dir.Path()).size(), 1u);
}

TEST(Joiner, DamagedTableIsRefused) {
    // Hand-made tables on a real merger: each is wrong in one field.
    auto le = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Each case's table is assembled from these pieces, and the case names say which single field
    // is wrong.
    const Bytes name = {'1', '_', 'p', '.', 'e', 'x', 'e'};
    struct Case { const char* what; Bytes table; } cases[] = {
        {"count 3 for one entry", cat({le(7), name, le(11), le(3), le(1)})},
        {"entry longer than T", cat({le(70), name, le(11), le(1), le(1)})},
        {"name climbing out", cat({le(9), {'.', '.', '/', 'x', '.', 'e', 'x', 'e', 'x'}, le(13), le(1), le(1)})},
        {"T beyond the file", cat({le(7), name, le(0x7FFFFFFF), le(1), le(1)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Bytes merger = test::ReadFileBytes(test::RecipientProgram("Joiner.exe"));
        merger.insert(merger.end(), c.table.begin(), c.table.end());
        test::WriteFileBytes(dir / "PieceJoiner.exe", merger);
        ASSERT_EQ(::chmod((dir / "PieceJoiner.exe").c_str(), 0755), 0);
        // A piece exists under the table's name, so the refusal comes from the table and not from
        // a missing piece; the folder must end with just these two files.
        test::WriteFileText(dir / "1_p.exe", "piece");
        auto r = test::RunRecipient({dir / "PieceJoiner.exe"});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadTree(dir.Path()).size(), 2u);
    }
}

TEST(Joiner, Usage) {
    SplitDestination d(1);
    auto r = d.Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("--overwrite"), std::string::npos);
    // Each argument set is malformed: a missing value, an unknown option, a stray argument, an
    // empty name, or a repeated -o. Each one exits with 64 and prints usage.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o"}, {"--bogus"}, {"extra"}, {"-o", ""}, {"-o", "a", "-o", "b"}}) {
        r = d.Run(args);
        EXPECT_EQ(r.exitCode, 64) << args[0];
        EXPECT_NE(r.err.find("Usage"), std::string::npos);
    }
    // None of these runs, --help included, wrote an archive.
    EXPECT_FALSE(std::filesystem::exists(d.dest / "EncryptionArchive.exe"));
}

}  // namespace
}  // namespace lockvane
