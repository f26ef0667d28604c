// The merger against piece sets that are wrong: pieces cut short, too long,
// from another split or another archive, pipes and links in place of
// pieces, outputs that are not regular files, names with control
// characters, and an interrupt in the middle of a join.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "HandMadeArchive.h"
#include "TestSupport.h"
#include "archive/SplitArchive.h"
#include "format/PieceTable.h"
#include "platform/FileUtil.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::TempDir;
namespace fs = std::filesystem;

// The built stub followed by `hand`.
Bytes WithStub(const test::HandArchive& hand) {
    Bytes archive = test::ReadFileBytes(test::RecipientProgram("Unsealer.exe"));
    Bytes appended = hand.Build();
    archive.insert(archive.end(), appended.begin(), appended.end());
    return archive;
}

// `archive` split in `dest` into pieces of KB * 1024 + 1 bytes, with its
// PieceJoiner.exe.
void Split(const Bytes& archive, const TempDir& dest, int32_t sizeKB, const std::string& base = "part") {
    TempDir work;
    test::WriteFileBytes(dest / "EncryptionArchive.exe", archive);
    ASSERT_TRUE(CopyFileReplacing(test::RecipientProgram("Joiner.exe"), work / "Joiner.exe"));
    test::CRecordingHost host;
    ASSERT_EQ(SplitArchive(host, dest / "EncryptionArchive.exe", dest.Path(), work / "Joiner.exe",
                           dest / "PieceJoiner.exe", sizeKB, base),
              SplitOutcome::Succeeded);
    std::filesystem::remove(dest / "EncryptionArchive.exe");
}

test::ProcessResult Join(const TempDir& dest, std::vector<std::string> args = {}) {
    args.insert(args.begin(), dest / "PieceJoiner.exe");
    test::ProcessOptions options;
    options.timeoutSeconds = 30;
    return test::RunRecipient(args, options);
}

Bytes OneRecordArchive(uint32_t seed = 1) {
    test::HandArchive hand;
    hand.records.emplace_back("data.bin", test::SampleBytes(200 * 1024, seed));
    return WithStub(hand);
}

constexpr int32_t kSizeKB = 256;  // about six pieces of a real archive
constexpr std::size_t kP = kSizeKB * 1024 + 1;

// Sizes are checked before anything is written: a set whose sizes no split
// makes is damaged, and the piece that is wrong is named. (A truncated
// piece 2 was joined with "Joined 3 pieces" and the archive then crashed.)
TEST(JoinerChecks, PiecesOfTheWrongSizeAreNamed) {
    const Bytes archive = OneRecordArchive();
    ASSERT_GT(archive.size(), 3 * kP);
    struct Case { const char* what; std::string piece; long change; const char* named; } cases[] = {
        {"piece 2 one byte short", "2_part.exe", -1, "piece 2 (" },
        {"piece 2 100 bytes too long", "2_part.exe", 100, "piece 2 ("},
        {"piece 1 cut short", "1_part.exe", -1000, "piece 1 ("},
        {"last piece as long as the others", "last", 0, "the last piece ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dest;
        Split(archive, dest, kSizeKB);
        fs::remove(dest / "EncryptionArchive.exe");
        const std::size_t pieces = archive.size() / kP + 1;
        std::string path = c.piece == "last" ? dest / (std::to_string(pieces) + "_part.exe") : dest / c.piece;
        Bytes bytes = test::ReadFileBytes(path);
        if (c.piece == "last")
            bytes.resize(kP, 0);
        else if (c.change < 0)
            bytes.resize(bytes.size() - std::size_t(-c.change));
        else
            bytes.insert(bytes.end(), std::size_t(c.change), 0);
        test::WriteFileBytes(path, bytes);
        auto before = test::ReadTree(dest.Path());
        auto r = Join(dest);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadTree(dest.Path()), before);
        for (auto& e : fs::directory_iterator(dest.Path()))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

// Pieces of the right sizes from two different archives: the joined file's
// records do not line up, so it is damaged and never put in place.
TEST(JoinerChecks, AMixedSetIsDamagedAndNothingIsPlaced) {
    // Archive A has one large record; B the same total size in many small
    // ones, so B's last piece walks into A's data.
    test::HandArchive many;
    for (int i = 0; i < 200; ++i) many.records.emplace_back("r" + std::to_string(1000 + i), test::SampleBytes(1000, i));
    const Bytes b = WithStub(many);
    test::HandArchive one;
    const std::size_t fixed = WithStub(test::HandArchive{}).size() + 20 + 16;  // stub, trailer, record head and tail
    std::size_t name = 8 + (b.size() - fixed - 8) % 8;
    one.records.emplace_back(std::string(name, 'n'), test::SampleBytes(b.size() - fixed - name, 3));
    const Bytes a = WithStub(one);
    ASSERT_EQ(a.size(), b.size());

    // A last piece that holds several of B's records but not all of them
    // (the stub's size differs between builds).
    int32_t sizeKB = 64;
    while (sizeKB < 512 && (a.size() % (std::size_t(sizeKB) * 1024 + 1) < 8192 ||
                            a.size() % (std::size_t(sizeKB) * 1024 + 1) > 100000))
        ++sizeKB;
    ASSERT_LT(sizeKB, 512);
    TempDir destA, destB;
    Split(a, destA, sizeKB);
    Split(b, destB, sizeKB);
    const std::size_t pieces = a.size() / (sizeKB * 1024 + 1) + 1;
    const std::string last = std::to_string(pieces) + "_part.exe";
    fs::copy_file(destB / last, destA / last, fs::copy_options::overwrite_existing);
    auto before = test::ReadTree(destA.Path());
    auto r = Join(destA);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(test::ReadTree(destA.Path()), before);

    // Each set alone joins.
    auto ok = Join(destB);
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(test::ReadFileBytes(destB / "EncryptionArchive.exe"), b);
}

// Pieces of the right sizes whose bytes are damaged where the structure
// lies (the trailer, a length) give a damaged join that is never placed.
TEST(JoinerChecks, ADamagedJoinIsNotPlaced) {
    const Bytes archive = OneRecordArchive();
    // A split whose last piece holds the trailer and the last record's tail
    // (the stub's size differs between builds).
    int32_t sizeKB = kSizeKB;
    while (sizeKB < 1024 && archive.size() % (std::size_t(sizeKB) * 1024 + 1) < 64) ++sizeKB;
    const std::size_t pieces = archive.size() / (std::size_t(sizeKB) * 1024 + 1) + 1;
    const std::string last = std::to_string(pieces) + "_part.exe";
    struct Case { const char* what; std::size_t fromEnd; uint8_t value; } cases[] = {
        {"storage mode", 4, 7},
        {"record count", 8, 2},
        {"name length", 12, 0xF0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dest;
        Split(archive, dest, sizeKB);
        fs::remove(dest / "EncryptionArchive.exe");
        Bytes bytes = test::ReadFileBytes(dest / last);
        ASSERT_GE(bytes.size(), c.fromEnd);
        bytes[bytes.size() - c.fromEnd] = c.value;
        test::WriteFileBytes(dest / last, bytes);
        auto before = test::ReadTree(dest.Path());
        auto r = Join(dest);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("the joined archive is damaged"), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadTree(dest.Path()), before);
        for (auto& e : fs::directory_iterator(dest.Path()))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

// A pipe in a piece's place used to hang the merger for ever; a link was
// followed; --overwrite replaced a device node.
TEST(JoinerChecks, OnlyRegularFilesAreReadOrReplaced) {
    if (test::RecipientSystem() == "windows-x86_64") GTEST_SKIP() << "Wine shows a Unix symbolic link to a Windows program as the file it leads to, never as a reparse point, so the check cannot be reached here";
    const Bytes archive = OneRecordArchive();
    {
        TempDir dest;
        Split(archive, dest, kSizeKB);
        fs::remove(dest / "2_part.exe");
        ASSERT_EQ(::mkfifo((dest / "2_part.exe").c_str(), 0600), 0);
        auto r = Join(dest);
        EXPECT_EQ(r.signal, 0) << "hung on the pipe";
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("2_part.exe is not a regular file"), std::string::npos) << r.err;
    }
    {
        TempDir dest, elsewhere;
        Split(archive, dest, kSizeKB);
        fs::rename(dest / "2_part.exe", elsewhere / "2_part.exe");
        fs::create_symlink(elsewhere / "2_part.exe", dest / "2_part.exe");
        auto r = Join(dest, {"-o", dest / "joined.exe"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dest / "joined.exe"));
    }
    TempDir dest;
    Split(archive, dest, kSizeKB);
    fs::remove(dest / "EncryptionArchive.exe");
    ASSERT_EQ(::mkfifo((dest / "fifo").c_str(), 0600), 0);
    test::WriteFileText(dest / "kept", "keep me");
    fs::create_symlink(dest / "kept", dest / "link");
    for (const char* output : {"fifo", "link"}) {
        auto r = Join(dest, {"-o", dest / output, "--overwrite"});
        EXPECT_EQ(r.exitCode, 3) << output << ": " << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_fifo(dest / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dest / "link"));
    EXPECT_EQ(test::ReadFileBytes(dest / "kept"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    // A regular file is replaced with --overwrite, as before.
    auto r = Join(dest, {"-o", dest / "kept", "--overwrite"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dest / "kept"), archive);
}

// A name in the table is shown escaped: an escape sequence in a piece name
// used to retitle the terminal.
TEST(JoinerChecks, PieceNamesAreEscaped) {
    TempDir dir;
    Bytes merger = test::ReadFileBytes(test::RecipientProgram("Joiner.exe"));
    Bytes table = BuildPieceTable({"1_\x1B]0;pwned\x07\xC2\x9B.exe"});
    merger.insert(merger.end(), table.begin(), table.end());
    test::WriteFileBytes(dir / "PieceJoiner.exe", merger);
    ASSERT_EQ(::chmod((dir / "PieceJoiner.exe").c_str(), 0755), 0);
    auto r = test::RunRecipient({dir / "PieceJoiner.exe"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("missing piece"), std::string::npos) << r.err;
    for (const char* raw : {"\x1B", "\x07", "\xC2\x9B"}) EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\\x1B]0;pwned\\x07\\xC2\\x9B"), std::string::npos) << r.err;
}

// Interrupted while joining, the merger removes its temporary file and ends
// by the signal. (It used to leave a hidden partial archive behind.)
TEST(JoinerChecks, AnInterruptedJoinLeavesNothing) {
    if (test::RecipientSystem() == "windows-x86_64") GTEST_SKIP() << "a POSIX signal ends Wine itself; the Windows merger stops on a console control event";
    TempDir dest;
    // Large pieces of the right sizes, so the join takes a while; the archive
    // is never complete, which the test does not need.
    const int32_t sizeKB = 48 * 1024;
    const std::size_t p = std::size_t(sizeKB) * 1024 + 1;
    std::vector<std::string> names;
    for (int i = 1; i <= 4; ++i) {
        names.push_back(MakePieceName(i, "big"));
        test::WriteFileBytes(dest / names.back(), Bytes(i < 4 ? p : 10, uint8_t(i)));
    }
    Bytes merger = test::ReadFileBytes(test::RecipientProgram("Joiner.exe"));
    Bytes table = BuildPieceTable(names);
    merger.insert(merger.end(), table.begin(), table.end());
    test::WriteFileBytes(dest / "PieceJoiner.exe", merger);
    ASSERT_EQ(::chmod((dest / "PieceJoiner.exe").c_str(), 0755), 0);

    // Through the recipient system's runner, if any (an emulator passes the
    // signal on to the program and ends by it as the program does).
    std::vector<std::string> argv = test::RecipientRunner();
    argv.push_back(dest / "PieceJoiner.exe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(args[0], args.data());
        _exit(127);
    }
    // Wait for the temporary file, then interrupt.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (auto& e : fs::directory_iterator(dest.Path()))
            if (e.path().filename().string().rfind(".lockvane-", 0) == 0) seen = true;
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(seen) << "the join ended before it could be interrupted";
    EXPECT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, SIGINT);
    for (auto& e : fs::directory_iterator(dest.Path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    EXPECT_FALSE(fs::exists(dest / "EncryptionArchive.exe"));
}

TEST(JoinerChecks, VersionIsTheProjects) {
    TempDir dest;
    Split(OneRecordArchive(), dest, kSizeKB);
    auto r = Join(dest, {"--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string("PieceJoiner.exe (Lockvane) ") + LOCKVANE_VERSION + "\n");
}

}  // namespace
}  // namespace lockvane
