// The reader refuses anything inconsistent without reading out of bounds.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "format/ArchiveReader.h"
#include "archive/RecordWriter.h"
#include "platform/ByteOrder.h"

namespace lockvane {
namespace {
using test::Bytes;

// Eight stub bytes come first, then a 20-byte file named x\a and an empty file named b under the
// same key, then a trailer with count 2, so the records start at offset 8.
Bytes SmallArchive() {
    test::TempDir dir;
    test::CRecordingHost host;
    test::WriteFileText(dir / "archive", "STUBSTUB");
    test::WriteSampleFile(dir / "a", 20, 1);
    test::WriteSampleFile(dir / "b", 0, 2);
    CArchiveKey key("passphrase");
    EXPECT_TRUE(AppendFileRecord(host, key, false, dir / "a", dir / "archive", "x\\a"));
    EXPECT_TRUE(AppendFileRecord(host, key, false, dir / "b", dir / "archive", "b"));
    EXPECT_TRUE(AppendArchiveTrailer(host, dir / "archive", 2, false));
    return test::ReadFileBytes(dir / "archive");
}

// Only the status matters here; the index and error text are dropped.
ArchiveStatus Read(const Bytes& b, uint64_t minStart = 0) {
    ArchiveIndex index;
    std::string error;
    return ReadArchiveIndex(b.data(), b.size(), minStart, index, error);
}

TEST(ArchiveReader, ReadsWhatTheWriterWrote) {
    Bytes b = SmallArchive();
    ArchiveIndex index;
    std::string error;
    // minStart 8 is the stub's length, the lowest offset at which the records may start.
    ASSERT_EQ(ReadArchiveIndex(b.data(), b.size(), 8, index, error), ArchiveStatus::Ok) << error;
    ASSERT_EQ(index.entries.size(), 2u);
    EXPECT_EQ(index.entries[0].name, "x\\a");
    EXPECT_EQ(index.entries[0].DataLength(), 20u);
    EXPECT_EQ(index.entries[1].name, "b");
    EXPECT_EQ(index.entries[1].DataLength(), 0u);
    EXPECT_EQ(index.recordsStart, 8u);
    EXPECT_TRUE(TokenMatches(index.token, "passphrase"));
}

TEST(ArchiveReader, RefusesDamage) {
    const Bytes good = SmallArchive();
    const size_t end = good.size();
    auto with32 = [&](size_t offset, uint32_t v) {
        Bytes b = good;
        StoreLe32(b.data() + offset, v);
        return b;
    };
    // Offsets within the second (last) record, counted from the end.
    const size_t nameLen = end - 12, bodyLen = end - 8 - 4 - 1 - 4;
    // Record 2 starts 28 bytes before its body-length field: a 4-byte kind, a 4-byte token length,
    // 16 token bytes and a 4-byte pad count, with no data since b is empty.
    const size_t rec2 = bodyLen - (12 + 16);  // token 16 bytes, no data
    // In record 1 the pad count sits 8 + 16 = 24 bytes in, so with the record at offset 8 it is at
    // 32.
    const size_t pad1 = 8 + 16;                // record 1 (20 data bytes) starts the records
    struct Case { const char* what; Bytes bytes; ArchiveStatus expect; uint64_t minStart; };
    // A pad count of 7 still reads Ok and 8 is refused. A minStart of 9 puts the first record one
    // byte inside the stub, and stub bytes alone give NoArchive rather than Damaged.
    const Case cases[] = {
        {"storage mode 0", with32(end - 4, 0), ArchiveStatus::Damaged, 8},
        {"count too large", with32(end - 8, 3), ArchiveStatus::Damaged, 8},
        {"count huge", with32(end - 8, 0xFFFFFFFF), ArchiveStatus::Damaged, 8},
        {"name length 0", with32(nameLen, 0), ArchiveStatus::Damaged, 8},
        {"name past start", with32(nameLen, 0x7FFFFFFF), ArchiveStatus::Damaged, 8},
        {"body length past start", with32(bodyLen, 0xFFFFFFF0), ArchiveStatus::Damaged, 8},
        {"body length short", with32(bodyLen, 4), ArchiveStatus::Damaged, 8},
        {"record kind", with32(rec2, 4), ArchiveStatus::Damaged, 8},
        {"token length odd", with32(rec2 + 4, 12), ArchiveStatus::Damaged, 8},
        {"pad count 8", with32(rec2 + 8 + 16, 8), ArchiveStatus::Damaged, 8},
        {"pad count 8 on data", with32(8 + pad1, 8), ArchiveStatus::Damaged, 8},
        {"pad count 7 on data", with32(8 + pad1, 7), ArchiveStatus::Ok, 8},
        {"records into the stub", good, ArchiveStatus::Damaged, 9},
        {"truncated", Bytes(good.begin() + 1, good.end()), ArchiveStatus::Damaged, 8},
        {"tiny", Bytes{1, 2, 3}, ArchiveStatus::Damaged, 0},
        {"stub only", Bytes(good.begin(), good.begin() + 8), ArchiveStatus::NoArchive, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(Read(c.bytes, c.minStart), c.expect) << c.what;
}

// Every byte of the token counts, and a passphrase whose key schedule
// repeats the right one's ("abcabcabcabc" for "abcabcabc") is not it.
TEST(ArchiveToken, EveryByteIsCompared) {
    const TokenBytes token = MakePassphraseToken("abcabcabc");
    ASSERT_EQ(token.size(), 16u);
    EXPECT_TRUE(TokenMatches(token, "abcabcabc"));
    for (size_t i = 0; i < token.size(); ++i) {
        // Each of the 16 bytes is tried with its lowest and its highest bit flipped.
        for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            TokenBytes flipped = token;
            flipped[i] ^= bit;
            EXPECT_FALSE(TokenMatches(flipped, "abcabcabc")) << "byte " << i;
        }
    }
    // A longer repeat, a shorter prefix and a token cut to 8 bytes must all fail.
    EXPECT_FALSE(TokenMatches(token, "abcabcabcabc"));
    EXPECT_FALSE(TokenMatches(token, "abcabcab"));
    EXPECT_FALSE(TokenMatches(TokenBytes(token.begin(), token.begin() + 8), "abcabcabc"));
}

TEST(ArchiveReader, EveryTruncationAndByteFlipIsHandled) {
    const Bytes good = SmallArchive();
    // Every proper prefix, from empty up to one byte short, must fail when the records are
    // expected at 8.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Bytes b(good.begin(), good.begin() + long(cut));
        EXPECT_NE(Read(b, 8), ArchiveStatus::Ok) << cut;
    }
    // Each byte in turn gets its top bit flipped, and any status is accepted.
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes b = good;
        b[i] ^= 0x80;
        (void)Read(b, 8);  // must not crash or read out of bounds (ASan)
    }
}

}  // namespace
}  // namespace lockvane
