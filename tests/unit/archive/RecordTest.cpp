// File records, the token and the trailer, read back through the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <zstd.h>

#include "TestSupport.h"
#include "format/ArchiveReader.h"
#include "archive/RecordWriter.h"
#include "components/BuiltInComponents.h"
#include "platform/ByteOrder.h"
#include "platform/ComponentRegistry.h"
#include "platform/FileUtil.h"
#include "platform/WorkingFolder.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::TempDir;

// Six bytes long, so its token is one 8-byte group (see the case table below); the fixture's key
// and every record's token come from it.
const std::string kPass = "secret";

// Each test gets a fresh temporary folder, working folder, recording host and key, so messages and
// files never carry over from one test to the next.
struct Fixture : ::testing::Test {
    TempDir dir;
    // Tests that compress check that it is empty afterwards, showing that no staged files are left
    // behind.
    CWorkingFolder work;
    // Records every message shown; tests compare each message's text, title and icon.
    test::CRecordingHost host;
    CArchiveKey key{kPass};
    std::string archive;

    void SetUp() override {
        // Registers the built-in components at every setup because one test unregisters the
        // compression component and replaces it.
        RegisterBuiltInComponents();
        ASSERT_TRUE(work.Create());
        archive = dir / "archive.exe";
        // The archive starts as these 4 bytes, so the first record begins at offset 4 and Index
        // reads from there.
        test::WriteFileText(archive, "STUB");
    }

    // Opens the archive and parses its index from offset 4, printing the reader's error text if
    // the status is not Ok; the index returned is whatever the reader filled in.
    ArchiveIndex Index() {
        CArchiveFile f;
        EXPECT_TRUE(f.Open(archive));
        ArchiveIndex index;
        std::string error;
        EXPECT_EQ(ReadArchiveIndex(f, 4, index, error), ArchiveStatus::Ok) << error;
        return index;
    }

    // Adds one record: path is the file read from disk, name is the name stored in the archive,
    // and compress picks compressed storage.
    bool Append(bool compress, const std::string& path, const std::string& name) {
        return AppendFileRecord(host, key, compress, path, archive, name);
    }
    // The count and the compress flag should match the records already appended; Index reports the
    // flag back as storageMode.
    bool Trailer(uint32_t count, bool compress) { return AppendArchiveTrailer(host, archive, count, compress); }

    // Decrypts one entry with a key made from pass, gathering the pieces the reader hands over, in
    // order, into one buffer.
    Bytes Data(const ArchiveEntry& e, const std::string& pass = kPass) {
        CArchiveFile f;
        EXPECT_TRUE(f.Open(archive));
        CArchiveKey key(pass);
        Bytes out;
        EXPECT_EQ(DecryptEntry(f, e, key.key, [&](const uint8_t* d, size_t n) {
                      out.insert(out.end(), d, d + n);
                      return true;
                  }),
                  ArchiveStatus::Ok);
        return out;
    }
};

// Token lengths traced from the cases: 6 and 8 bytes give 8, 9 bytes give 16 and 56 give 56, so
// the passphrase is rounded up to whole 8-byte groups; only the first group is recomputed here.
TEST(PassphraseToken, LengthFollowsPassphraseAndIsEncrypted) {
    struct Case { std::string pass; size_t tokenLength; };
    for (const Case& c : {Case{"abcdef", 8}, Case{"abcdefgh", 8}, Case{"abcdefghi", 16},
                          Case{std::string(56, 'x'), 56}}) {
        TokenBytes token = MakePassphraseToken(c.pass);
        ASSERT_EQ(token.size(), c.tokenLength) << c.pass;
        // Each group is the passphrase bytes (zero-filled) encrypted with
        // little-endian words under the passphrase's own key.
        CipherKey key;
        SetCipherKey(key, int(c.pass.size()), reinterpret_cast<const uint8_t*>(c.pass.data()));
        uint8_t group[8] = {};
        // At most the first 8 bytes go into the group; for "abcdef" its last two bytes stay zero.
        std::memcpy(group, c.pass.data(), std::min<size_t>(8, c.pass.size()));
        CipherBlock b{LoadLe32(group), LoadLe32(group + 4)};
        EncryptBlock(b, key);
        EXPECT_EQ(LoadLe32(token.data()), b.left);
        EXPECT_EQ(LoadLe32(token.data() + 4), b.right);
        // The same passphrase with one extra character must not match.
        EXPECT_TRUE(TokenMatches(token, c.pass));
        EXPECT_FALSE(TokenMatches(token, c.pass + "x"));
    }
}

TEST_F(Fixture, TenByteFileGivesTheFortyNineByteRecord) {
    test::WriteFileText(dir / "a.txt", "0123456789");
    ASSERT_TRUE(Append(false, dir / "a.txt", "a.txt"));
    Bytes all = test::ReadFileBytes(archive);
    // The record is 4 + 4 + 8 + 4 + 16 + 4 + 5 + 4 = 49 bytes: two words, the 8-byte token, a
    // word, 16 bytes of ciphertext, a word, the 5-byte name and its length.
    ASSERT_EQ(all.size(), 4u + 49u);
    const uint8_t* r = all.data() + 4;
    EXPECT_EQ(LoadLe32(r), 3u);
    // The token length, which is 8 for the 6-byte kPass.
    EXPECT_EQ(LoadLe32(r + 4), 8u);
    EXPECT_EQ(Bytes(r + 8, r + 16), MakePassphraseToken(kPass));
    EXPECT_EQ(LoadLe32(r + 16), 6u);
    // 16 ciphertext bytes: the data zero-padded, CBC from the archive's IV.
    uint8_t plain[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, expect[16], iv[8];
    // Copied because CbcTransform advances the iv it is given, which would otherwise change the
    // archive's IV.
    std::memcpy(iv, kArchiveIv, 8);
    CbcTransform(plain, expect, 16, key.key, iv, true);
    EXPECT_EQ(std::memcmp(r + 20, expect, 16), 0);
    EXPECT_EQ(LoadLe32(r + 36), 36u);
    // The name is stored without a terminator, and its length follows it.
    EXPECT_EQ(std::string(r + 40, r + 45), "a.txt");
    EXPECT_EQ(LoadLe32(r + 45), 5u);
    // A successful append shows no message.
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(Fixture, SizesAroundBlockAndPieceBoundariesRoundTrip) {
    // The last two sit either side of the size from which files are read
    // ahead on a thread of their own.
    const std::vector<size_t> sizes = {0,     1,     7,     8,      9, 1023, 1024, 1025, 65535, 65536, 65537,
                                       300000, (8u << 20) - 1, (8u << 20) + 13};
    // Each file gets its own seed, so no two sizes share content.
    for (size_t i = 0; i < sizes.size(); ++i)
        test::WriteSampleFile(dir / ("f" + std::to_string(i)), sizes[i], uint32_t(i + 1));
    for (size_t i = 0; i < sizes.size(); ++i)
        ASSERT_TRUE(Append(false, dir / ("f" + std::to_string(i)), "d\\f" + std::to_string(i)));
    ASSERT_TRUE(Trailer(uint32_t(sizes.size()), false));
    ArchiveIndex index = Index();
    EXPECT_EQ(index.storageMode, kStorageStored);
    EXPECT_EQ(index.recordsStart, 4u);
    ASSERT_EQ(index.entries.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        const ArchiveEntry& e = index.entries[i];
        EXPECT_EQ(e.name, "d\\f" + std::to_string(i));
        // Ciphertext rounds up to whole 8-byte blocks: 9 bytes give 16, 8 give 8 and 0 give 0.
        EXPECT_EQ(e.cipherLength, (sizes[i] + 7) / 8 * 8);
        // The pad count is what that rounding added: 9 gives 7, while 8 and 0 give 0.
        EXPECT_EQ(e.padCount, (8 - sizes[i] % 8) % 8);
        // Data returns exactly the file's bytes, so the padding is dropped on the way back.
        EXPECT_EQ(Data(e), test::SampleBytes(sizes[i], uint32_t(i + 1))) << sizes[i];
    }
}

// Both records start their CBC chain from the archive IV under the same key, so equal plaintext
// gives equal ciphertext.
TEST_F(Fixture, SameContentSameCiphertextAndArchivesAreDeterministic) {
    test::WriteSampleFile(dir / "x", 5000, 7);
    test::WriteSampleFile(dir / "y", 5000, 7);
    for (const char* name : {"x", "y"})
        ASSERT_TRUE(Append(false, dir / name, name));
    ASSERT_TRUE(Trailer(2, false));
    ArchiveIndex index = Index();
    ASSERT_EQ(index.entries.size(), 2u);
    Bytes all = test::ReadFileBytes(archive);
    auto cipher = [&](const ArchiveEntry& e) {
        // cipherOffset counts from the start of the file, its first 4 bytes included, so it
        // indexes the whole file's bytes directly.
        return Bytes(all.begin() + long(e.cipherOffset), all.begin() + long(e.cipherOffset + e.cipherLength));
    };
    EXPECT_EQ(cipher(index.entries[0]), cipher(index.entries[1]));
}

TEST_F(Fixture, CompressedRecordHoldsAChecksummedZstdFrameAndNoStagedFiles) {
    Bytes text;
    // 20000 bytes of one repeated 9-character phrase, which compresses to far below a tenth of its
    // size.
    for (int i = 0; i < 20000; ++i) text.push_back(uint8_t("lockvane "[i % 9]));
    test::WriteFileBytes(dir / "t.txt", text);
    ASSERT_TRUE(Append(true, dir / "t.txt", "t.txt"));
    ASSERT_TRUE(Trailer(1, true));
    ArchiveIndex index = Index();
    EXPECT_EQ(index.storageMode, kStorageCompressed);
    ASSERT_EQ(index.entries.size(), 1u);
    EXPECT_EQ(index.entries[0].name, "t.txt");
    Bytes frame = Data(index.entries[0]);
    EXPECT_LT(frame.size(), text.size() / 10);
    // The frame header must record the content size, or this call could not size the buffer.
    Bytes back(ZSTD_getFrameContentSize(frame.data(), frame.size()));
    ASSERT_EQ(back.size(), text.size());
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size()), text.size());
    EXPECT_EQ(back, text);
    // Frame checksum flag (frame header descriptor bit 2).
    EXPECT_TRUE(frame[4] & 0x04);
    // Compression leaves nothing behind in the working folder.
    EXPECT_TRUE(test::ReadTree(work.Path()).empty());
}

TEST_F(Fixture, OpenFailuresShowTheirTextAndWriteNothing) {
    struct Case { std::string path; std::string text; };
    test::WriteFileText(dir / "file", "x");
    ::mkdir((dir / "folder").c_str(), 0700);
    // A missing file, a missing parent folder, a path that runs through a regular file, and a
    // folder; each is expected to give its own text followed by the path.
    const Case cases[] = {
        {dir / "missing.txt", kFileNotFoundText},
        {dir / "nofolder/missing.txt", kPathNotFoundText},
        {dir / "file/below", kPathNotFoundText},
        {dir / "folder", kUnableToOpenText},
    };
    for (const Case& c : cases) {
        host.messages.clear();
        EXPECT_FALSE(Append(false, c.path, "n"));
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0], (test::RecordedMessage{c.text + c.path, "Encryption", MessageIcon::Error}));
    }
    // Every failure leaves the archive at its first 4 bytes.
    EXPECT_EQ(test::ReadFileBytes(archive).size(), 4u);
}

TEST_F(Fixture, CompressionComponentMissingOrFailing) {
    test::WriteFileText(dir / "a", "data");
    // With no compression component registered, creating one fails.
    UnregisterComponent(kCompressionProgId);
    EXPECT_FALSE(Append(true, dir / "a", "a"));
    // A component whose Compress returns 0 counts as failing.
    struct Failing : CCompressionComponent {
        int32_t Compress(const std::string&) override { return 0; }
    };
    RegisterComponent(kCompressionProgId, [] { return std::make_unique<Failing>(); });
    EXPECT_FALSE(Append(true, dir / "a", "a"));
    // Puts the built-in component back for the tests that follow.
    RegisterBuiltInComponents();
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[0],
              (test::RecordedMessage{"Unable to create Compression object", "Encryption - File", MessageIcon::Error}));
    // The path follows the text with no separator.
    EXPECT_EQ(host.messages[1],
              (test::RecordedMessage{"Unable to compress" + (dir / "a"), "Encryption - File", MessageIcon::Error}));
    EXPECT_EQ(test::ReadFileBytes(archive).size(), 4u);
    EXPECT_TRUE(test::ReadTree(work.Path()).empty());
}

TEST_F(Fixture, FileWhoseLengthDiffersFromItsSizeIsRefused) {
    // /proc files report size 0 yet have content: exactly what a file that
    // grew between the size check and the read looks like.
    EXPECT_FALSE(Append(false, "/proc/self/status", "s"));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, "The file changed while it was being encrypted : /proc/self/status");
    // Nothing is written when the length check fails.
    EXPECT_EQ(test::ReadFileBytes(archive).size(), 4u);
}

TEST_F(Fixture, LargeFileThatGrowsWhileItIsEncryptedIsRefused) {
    // Large enough to be read ahead; another writer keeps appending to it
    // until the record is done, so its data runs past the size seen at open.
    const std::string path = dir / "growing.log";
    // 9 MiB is above the 8 MiB size from which files are read ahead.
    test::WriteSampleFile(path, 9u << 20, 5);
    std::atomic<bool> done{false};
    // Appends a 4 KiB line every millisecond, flushing each one, until done is set.
    std::thread writer([&] {
        FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        const std::string line(4096, 'x');
        while (!done) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fflush(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::fclose(f);
    });
    const bool ok = Append(false, path, "growing.log");
    // Set only after Append returns, so the file keeps growing for the whole append.
    done = true;
    writer.join();
    EXPECT_FALSE(ok);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, "The file changed while it was being encrypted : " + path);
    EXPECT_EQ(test::ReadFileBytes(archive).size(), 4u);
}

TEST_F(Fixture, WriteErrorIsReportedAndTheArchiveCutBack) {
    // The first 200000-byte record goes in whole.
    test::WriteSampleFile(dir / "big", 200000);
    ASSERT_TRUE(Append(false, dir / "big", "big1"));
    const int64_t before = FileSize(archive);
    // A file-size limit makes the next append fail part-way, like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // This leaves room for only 100000 more bytes, less than the second 200000-byte record needs,
    // so its write fails part-way. With SIGXFSZ ignored, the write returns an error instead of
    // ending the process.
    small.rlim_cur = rlim_t(before + 100000);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = Append(false, dir / "big", "big2");
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(ok);
    // The failed append is cut back to exactly the size the archive had before it.
    EXPECT_EQ(FileSize(archive), before);
    ASSERT_EQ(host.messages.size(), 1u);
    // The message names the source file.
    EXPECT_NE(host.messages[0].text.find(dir / "big"), std::string::npos);
}

}  // namespace
}  // namespace lockvane
