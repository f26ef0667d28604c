// The real Joiner.exe, completed by a real split, run as the recipient would
// run it: the archive comes back byte for byte, and every refusal writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "TestSupport.h"
#include "format/PieceTable.h"
#include "archive/SplitArchive.h"
#include "platform/FileUtil.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::TempDir;

constexpr std::size_t kP = 1024 + 1;

// A destination after a split: pieces and PieceJoiner.exe, nothing else.
struct SplitDestination {
    TempDir dest, work;
    Bytes archive;
    std::string Joiner() const { return dest / "PieceJoiner.exe"; }
    SplitDestination(std::size_t size, int32_t sizeKB = 1, const std::string& base = "part")
        : archive(test::SampleBytes(size, 9)) {
        test::WriteFileBytes(dest / "EncryptionArchive.exe", archive);
        EXPECT_TRUE(CopyFileReplacing(test::BuiltProgram("Joiner.exe"), work / "Joiner.exe"));
        test::CRecordingHost host;
        EXPECT_EQ(SplitArchive(host, dest / "EncryptionArchive.exe", dest.Path(), work / "Joiner.exe", Joiner(),
                               sizeKB, base),
                  SplitOutcome::Succeeded);
        EXPECT_TRUE(host.messages.empty());
        std::filesystem::remove(dest / "EncryptionArchive.exe");
    }
    test::ProcessResult Run(const std::vector<std::string>& args = {}, const std::string& cwd = {}) const {
        std::vector<std::string> argv = {Joiner()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ProcessOptions options;
        options.workingDirectory = cwd;
        return test::RunProcess(argv, options);
    }
};

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

TEST(Joiner, RebuildsTheArchiveByteForByte) {
    struct Case { std::size_t size; int32_t sizeKB; std::size_t pieces; } cases[] = {
        {100, 1, 1},
        {kP, 1, 2},  // a full piece and an empty one
        {2 * kP + 5, 1, 3},
        {3 * 1024 * 1024 + 17, 16, 3 * 1024 * 1024 / (16 * 1024 + 1) + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SplitDestination d(c.size, c.sizeKB);
        ASSERT_EQ(test::ReadTree(d.dest.Path()).size(), c.pieces + 1);
        auto r = d.Run();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_EQ(test::ReadFileBytes(d.dest / "EncryptionArchive.exe"), d.archive);
        EXPECT_EQ(ModeOf(d.dest / "EncryptionArchive.exe"), 0755u);
        // Only the joined archive was added.
        EXPECT_EQ(test::ReadTree(d.dest.Path()).size(), c.pieces + 2);
    }
}

TEST(Joiner, FindsPiecesBesideItselfNotInTheCurrentFolder) {
    SplitDestination d(2 * kP + 5);
    TempDir elsewhere;
    auto r = d.Run({}, elsewhere.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(d.dest / "EncryptionArchive.exe"), d.archive);
    EXPECT_TRUE(test::ReadTree(elsewhere.Path()).empty());
}

TEST(Joiner, MissingPieceIsNamedAndNothingIsWritten) {
    SplitDestination d(3 * kP + 5);
    std::filesystem::remove(d.dest / "3_part.exe");
    auto before = test::ReadTree(d.dest.Path());
    auto r = d.Run();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("PieceJoiner: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3_part.exe"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("4_part.exe"), std::string::npos) << r.err;  // the first missing one only
    EXPECT_EQ(test::ReadTree(d.dest.Path()), before);
}

TEST(Joiner, ExistingOutputNeedsOverwrite) {
    SplitDestination d(2 * kP + 5);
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
    SplitDestination d(2 * kP + 5);
    TempDir out;
    auto r = d.Run({"-o", out / "joined.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(out / "joined.bin"), d.archive);
    EXPECT_EQ(ModeOf(out / "joined.bin"), 0755u);
    EXPECT_FALSE(std::filesystem::exists(d.dest / "EncryptionArchive.exe"));

    // A relative name is taken from the current folder, as usual.
    r = d.Run({"--output", "rel.exe"}, out.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(out / "rel.exe"), d.archive);
}

TEST(Joiner, RefusesToWriteOverAPieceOrItself) {
    SplitDestination d(2 * kP + 5);
    auto before = test::ReadTree(d.dest.Path());
    for (const std::string target : {"2_part.exe", "PieceJoiner.exe"}) {
        auto r = d.Run({"-o", d.dest / target, "--overwrite"});
        EXPECT_EQ(r.exitCode, 3) << target;
        EXPECT_NE(r.err.find(target), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadTree(d.dest.Path()), before) << target;
    }
}

TEST(Joiner, BareMergerSaysItHoldsNoTable) {
    TempDir dir;
    ASSERT_TRUE(CopyFileReplacing(test::BuiltProgram("Joiner.exe"), dir / "Joiner.exe"));
    auto r = test::RunProcess({dir / "Joiner.exe"});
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
        Bytes merger = test::ReadFileBytes(test::BuiltProgram("Joiner.exe"));
        merger.insert(merger.end(), c.table.begin(), c.table.end());
        test::WriteFileBytes(dir / "PieceJoiner.exe", merger);
        ASSERT_EQ(::chmod((dir / "PieceJoiner.exe").c_str(), 0755), 0);
        test::WriteFileText(dir / "1_p.exe", "piece");
        auto r = test::RunProcess({dir / "PieceJoiner.exe"});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadTree(dir.Path()).size(), 2u);
    }
}

TEST(Joiner, Usage) {
    SplitDestination d(100);
    auto r = d.Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("--overwrite"), std::string::npos);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o"}, {"--bogus"}, {"extra"}, {"-o", ""}, {"-o", "a", "-o", "b"}}) {
        r = d.Run(args);
        EXPECT_EQ(r.exitCode, 64) << args[0];
        EXPECT_NE(r.err.find("Usage"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(d.dest / "EncryptionArchive.exe"));
}

}  // namespace
}  // namespace lockvane
