// lockvane-cli --format 2 run as a process, with the real stub and merger:
// a tree with modes, times, an empty folder, links and a '\' in a name
// comes back as it was (a link leading out of the tree warned about when
// sealing and skipped when unpacking); split pieces rejoin through the real
// merger, which checks the joined archive; a bad format is a usage error;
// and a registered stub that does not read format 2 is never used for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Format2Reading.h"
#include "TestSupport.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::ProcessResult;
namespace fs = std::filesystem;

// Longer than the classic cipher's 56 bytes.
const char* kPassphrase = "a passphrase of format 2, which takes more than fifty-six bytes of it";

struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class CliFormat2Test : public ::testing::Test {
protected:
    test::TempDir dir;

    void SetUp() override {
        test::WriteFileText(dir / "src/id_key", "-----BEGIN PRIVATE KEY-----\n");
        test::WriteFileText(dir / "src/bin/tool", "#!/bin/sh\necho tool\n");
        test::WriteSampleFile(dir / "src/data/big.bin", (9 << 20) + 5, 6);  // read ahead, streamed
        test::WriteFileText(dir / "src/back\\slash.txt", "one name, not a folder");
        test::WriteFileText(dir / "src/hard-a", "the same file twice");
        ASSERT_EQ(::link((dir / "src/hard-a").c_str(), (dir / "src/hard-b").c_str()), 0);
        fs::create_directories(dir / "src/empty");
        ASSERT_EQ(::symlink("bin/tool", (dir / "src/tool-link").c_str()), 0);
        ASSERT_EQ(::symlink("/etc/hostname", (dir / "src/outside").c_str()), 0);
        ::chmod((dir / "src/id_key").c_str(), 0600);
        ::chmod((dir / "src/bin/tool").c_str(), 0755);
        ::chmod((dir / "src/empty").c_str(), 0750);
        const struct timespec old[2] = {{1234567890, 123456789}, {1234567890, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/id_key").c_str(), old, 0), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/empty").c_str(), old, 0), 0);
        fs::create_directories(dir / "out");
    }

    ProcessResult Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), test::BuiltProgram("lockvane-cli"));
        test::ProcessOptions o;
        o.env = std::move(env);
        o.env["LOCKVANE_REGISTRY"] = dir / "registry";
        o.env.emplace("LOCKVANE_PASSPHRASE", kPassphrase);
        o.workingDirectory = dir.Path();
        return test::RunProcess(args, o);
    }
    ProcessResult Unseal(const std::string& archive, std::vector<std::string> args) {
        args.insert(args.begin(), archive);
        test::ProcessOptions o;
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        return test::RunProcess(args, o);
    }

    // What the stub put back under `target`, against the tree sealed.
    void ExpectTreeBack(const std::string& target) {
        const std::string back = target + "/src";
        // Every regular file with its bytes (the hard links as two copies).
        std::map<std::string, Bytes> files;
        for (const char* name : {"id_key", "bin/tool", "data/big.bin", "back\\slash.txt", "hard-a", "hard-b"})
            files[name] = test::ReadFileBytes(dir / ("src/" + std::string(name)));
        EXPECT_EQ(test::ReadTree(back), files);
        EXPECT_EQ(Lstat(back + "/id_key").st_mode & 07777, 0600u);
        EXPECT_EQ(Lstat(back + "/bin/tool").st_mode & 07777, 0755u);
        EXPECT_EQ(Lstat(back + "/id_key").st_mtim.tv_sec, 1234567890);
        EXPECT_EQ(Lstat(back + "/id_key").st_mtim.tv_nsec, 123456789);
        EXPECT_TRUE(fs::is_directory(back + "/empty"));
        EXPECT_EQ(Lstat(back + "/empty").st_mode & 07777, 0750u);
        EXPECT_EQ(Lstat(back + "/empty").st_mtim.tv_sec, 1234567890);
        EXPECT_TRUE(fs::is_regular_file(back + "/back\\slash.txt"));
        EXPECT_TRUE(fs::is_symlink(back + "/tool-link"));
        EXPECT_EQ(fs::read_symlink(back + "/tool-link"), "bin/tool");
        EXPECT_FALSE(fs::exists(fs::symlink_status(back + "/outside"))) << "a link out of the tree is not made";
        EXPECT_EQ(Lstat(back + "/hard-a").st_nlink, 1u) << "hard links come back as copies";
    }
};

TEST_F(CliFormat2Test, ATreeComesBackThroughTheStubWithItsMetadata) {
    const std::string archive = dir / "out/f2.exe";
    ProcessResult r = Cli({"encrypt", "--format", "2", "-o", archive, "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err,
              "Encryption: The link leads outside the archive and will not be restored when it is unpacked : " +
                  (dir / "src/outside") + " -> /etc/hostname\nLockvane: Encrypted successfully\n");
    EXPECT_EQ(r.out, archive + "\n");

    // The same entries through the library, with the default cost stored.
    const test::Format2ReadBack read = test::ReadFormat2Archive(archive, kPassphrase);
    ASSERT_EQ(read.problem, "");
    EXPECT_EQ(read.cost.opslimit, kFormat2DefaultCost.opslimit);
    EXPECT_EQ(read.cost.memlimit, kFormat2DefaultCost.memlimit);
    EXPECT_EQ(read.entries.size(), 12u);  // 4 folders, 6 files, 2 links

    ProcessResult x = Unseal(archive, {"-C", dir / "back"});
    EXPECT_EQ(x.exitCode, 3) << "the link leading out of the tree is skipped: " << x.err;
    EXPECT_NE(x.err.find("src/outside"), std::string::npos) << x.err;
    ExpectTreeBack(dir / "back");
}

TEST_F(CliFormat2Test, TheFormatIsClassicUnlessToldAndAnUnknownOneIsAUsageError) {
    ASSERT_EQ(Cli({"encrypt", "-o", dir / "out/default.exe", "src/bin"}, {{"LOCKVANE_PASSPHRASE", "short one"}}).exitCode,
              0);
    ASSERT_EQ(Cli({"encrypt", "--format", "classic", "-o", dir / "out/classic.exe", "src/bin"},
                  {{"LOCKVANE_PASSPHRASE", "short one"}})
                  .exitCode,
              0);
    EXPECT_EQ(test::ReadFileBytes(dir / "out/default.exe"), test::ReadFileBytes(dir / "out/classic.exe"));
    // The classic format keeps its 56-byte limit.
    ProcessResult longer = Cli({"encrypt", "--format", "classic", "-o", dir / "out/long.exe", "src/bin"});
    EXPECT_EQ(longer.exitCode, 1);
    EXPECT_FALSE(fs::exists(dir / "out/long.exe"));

    for (const char* bad : {"3", "Classic", "", "2 "}) {
        SCOPED_TRACE(bad);
        ProcessResult r = Cli({"encrypt", "--format", bad, "-o", dir / "out/bad.exe", "src"});
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.err, std::string("lockvane-cli: unknown archive format \"") + bad +
                             "\": --format takes classic or 2\n");
        EXPECT_FALSE(fs::exists(dir / "out/bad.exe"));
    }
    ProcessResult help = Cli({"encrypt", "--help"});
    EXPECT_NE(help.out.find("--format"), std::string::npos) << help.out;
}

TEST_F(CliFormat2Test, SplitPiecesRejoinThroughTheRealMergerWhichChecksThem) {
    fs::create_directories(dir / "pieces");
    ProcessResult r =
        Cli({"encrypt", "--format", "2", "-d", dir / "pieces", "--split-size", "3000", "--split-name", "part", "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir / "pieces/4_part.exe"));
    fs::copy(dir / "pieces", dir / "spoilt");

    ProcessResult j = test::RunProcess({dir / "pieces/PieceJoiner.exe"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    ProcessResult x = Unseal(dir / "pieces/EncryptionArchive.exe", {"-C", dir / "back"});
    EXPECT_EQ(x.exitCode, 3) << x.err;
    ExpectTreeBack(dir / "back");

    // A byte of the last piece changed (inside the index): the merger's
    // check finds it without any passphrase, and keeps nothing.
    int last = 1;
    while (fs::exists(dir / ("spoilt/" + std::to_string(last + 1) + "_part.exe"))) ++last;
    const std::string piece = dir / ("spoilt/" + std::to_string(last) + "_part.exe");
    Bytes bytes = test::ReadFileBytes(piece);
    ASSERT_GT(bytes.size(), 100u);
    bytes[bytes.size() - 80] ^= 0x01;
    test::WriteFileBytes(piece, bytes);
    ProcessResult bad = test::RunProcess({dir / "spoilt/PieceJoiner.exe"});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_NE(bad.err.find("damaged"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(dir / "spoilt/EncryptionArchive.exe"));
}

// `program`'s bytes with the first `from` replaced by `to` (same length).
Bytes Patched(const std::string& program, const std::string& from, const std::string& to) {
    Bytes bytes = test::ReadFileBytes(test::BuiltProgram(program));
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end());
    if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
    return bytes;
}

TEST_F(CliFormat2Test, ARegisteredStubThatDoesNotReadFormat2IsNotUsedForIt) {
    // A stub of this version that reads only the classic format.
    test::WriteFileBytes(dir / "classic-only.exe", Patched("Unsealer.exe", "formats=classic,2", "formats=classic,x"));
    ::chmod((dir / "classic-only.exe").c_str(), 0755);
    test::WriteFileText(dir / "registry", "[software\\Tessaly\\Lockvane]\n\"ExePath\"=\"" + (dir / "classic-only.exe") +
                                               "\"\n\"MergePath\"=\"" + test::BuiltProgram("Joiner.exe") + "\"\n");
    // Serves the classic format as it is.
    ProcessResult classic = Cli({"encrypt", "-o", dir / "out/c.exe", "src/bin"}, {{"LOCKVANE_PASSPHRASE", "short one"}});
    ASSERT_EQ(classic.exitCode, 0) << classic.err;
    EXPECT_EQ(classic.err.find("is not used"), std::string::npos) << classic.err;
    // Format 2 takes the stub installed beside lockvane-cli instead, and says so.
    ProcessResult r = Cli({"encrypt", "--format", "2", "-o", dir / "out/f2.exe", "src/bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("it does not read the 2 archive format"), std::string::npos) << r.err;
    ProcessResult x = Unseal(dir / "out/f2.exe", {"-C", dir / "back"});
    EXPECT_EQ(x.exitCode, 0) << x.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "back/bin/tool"), test::ReadFileBytes(dir / "src/bin/tool"));
}

}  // namespace
}  // namespace lockvane
