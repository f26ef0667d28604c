// The merger joins format-2 archives: its check finds the footer, the header
// and the index checksum sound, and the payload right after the program,
// without a passphrase and without the key derivation's cost; damage there,
// or pieces of two archives, gives a damaged join that is never placed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Format2Builder.h"
#include "TestSupport.h"
#include "archive/SplitArchive.h"
#include "platform/FileUtil.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::Format2Build;
using test::Format2BuildEntry;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::array<uint8_t, kF2KeySize> kKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                  7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

Bytes StubWith(const Bytes& payload) {
    Bytes archive = test::ReadFileBytes(test::RecipientProgram("Unsealer.exe"));
    archive.insert(archive.end(), payload.begin(), payload.end());
    return archive;
}

// A format-2 archive of about 300 KB behind the real stub. The cost in its
// header is the largest a reader accepts: joining must not spend it.
Bytes Format2Archive(uint32_t seed) {
    Format2Build b;
    b.masterKey = kKey;
    b.cost = {kF2MaxOpslimit, kF2MaxMemlimit};
    b.entries = {Format2BuildEntry::Folder("d"), Format2BuildEntry::File("d/a", test::SampleBytes(300 * 1024, seed)),
                 Format2BuildEntry::File("b", test::SampleBytes(1000, seed + 1), 0600, true),
                 Format2BuildEntry::Link("d/l", "a")};
    return StubWith(b.Build());
}

void Split(const Bytes& archive, const TempDir& dest, int32_t sizeKB) {
    TempDir work;
    test::WriteFileBytes(dest / "EncryptionArchive.exe", archive);
    ASSERT_TRUE(CopyFileReplacing(test::RecipientProgram("Joiner.exe"), work / "Joiner.exe"));
    test::CRecordingHost host;
    ASSERT_EQ(SplitArchive(host, dest / "EncryptionArchive.exe", dest.Path(), work / "Joiner.exe",
                           dest / "PieceJoiner.exe", sizeKB, "part"),
              SplitOutcome::Succeeded);
    fs::remove(dest / "EncryptionArchive.exe");
}

test::ProcessResult Join(const TempDir& dest) {
    test::ProcessOptions options;
    options.timeoutSeconds = 30;
    return test::RunRecipient({dest / "PieceJoiner.exe"}, options);
}

constexpr int32_t kSizeKB = 128;
constexpr std::size_t kP = kSizeKB * 1024 + 1;

TEST(JoinerFormat2, JoinsAFormat2ArchiveByteForByteWithoutDerivingAKey) {
    const Bytes archive = Format2Archive(1);
    TempDir dest;
    Split(archive, dest, kSizeKB);
    const auto start = std::chrono::steady_clock::now();
    const auto r = Join(dest);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(test::ReadFileBytes(dest / "EncryptionArchive.exe") == archive);
    // Argon2id at 1 GiB and 10 passes takes many seconds (and more memory
    // than a test box may give): a quick join derived nothing.
    EXPECT_LT(seconds, 5.0);
}

TEST(JoinerFormat2, DamageTheCheckCanSeeIsNeverPlaced) {
    const Bytes archive = Format2Archive(2);
    const std::size_t stubSize = test::ReadFileBytes(test::RecipientProgram("Unsealer.exe")).size();
    struct Case {
        const char* what;
        std::size_t at;  // from the archive's start
    } cases[] = {
        {"the header's cost", stubSize + 12},
        {"the header's salt", stubSize + 30},
        {"the index", archive.size() - kF2FooterSize - 10},
        {"the footer's payload length", archive.size() - kF2FooterSize + 8},
        {"the footer's checksum", archive.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = archive;
        damaged[c.at] ^= 0x20;
        TempDir dest;
        Split(damaged, dest, kSizeKB);
        const auto before = test::ReadTree(dest.Path());
        const auto r = Join(dest);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("the joined archive is damaged"), std::string::npos) << r.err;
        EXPECT_EQ(test::ReadTree(dest.Path()), before);
    }
}

TEST(JoinerFormat2, PiecesOfTwoArchivesAreADamagedJoin) {
    // Two archives of one size: every piece matches in size, the last
    // piece (footer) of one goes with the rest of the other.
    const Bytes first = Format2Archive(3), second = Format2Archive(4);
    ASSERT_EQ(first.size(), second.size());
    TempDir a, b;
    Split(first, a, kSizeKB);
    Split(second, b, kSizeKB);
    const std::size_t pieces = first.size() / kP + 1;
    const std::string last = std::to_string(pieces) + "_part.exe";
    ASSERT_TRUE(fs::exists(a / last));
    fs::copy_file(b / last, a / last, fs::copy_options::overwrite_existing);
    const auto r = Join(a);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("the joined archive is damaged"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(a / "EncryptionArchive.exe"));
}

TEST(JoinerFormat2, DataDamageNeedsThePassphraseToBeSeen) {
    // Without a key the merger cannot see inside a stream: such a join is
    // placed, and the archive itself reports the damage when opened.
    const Bytes archive = Format2Archive(5);
    const std::size_t stubSize = test::ReadFileBytes(test::RecipientProgram("Unsealer.exe")).size();
    Bytes damaged = archive;
    damaged[stubSize + kF2HeaderSize + 1000] ^= 1;
    TempDir dest;
    Split(damaged, dest, kSizeKB);
    const auto r = Join(dest);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(test::ReadFileBytes(dest / "EncryptionArchive.exe") == damaged);
}

}  // namespace
}  // namespace lockvane
