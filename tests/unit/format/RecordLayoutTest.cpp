// The record head, tail and trailer encoders against the layout, the
// writer and the decoders; and the one decryption loop's padding check.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "archive/RecordWriter.h"
#include "format/ArchiveReader.h"
#include "format/RecordLayout.h"
#include "platform/ByteOrder.h"

namespace lockvane {
namespace {
using test::Bytes;

Bytes Le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 10-byte file named a.txt under a 6-character passphrase is a 49-byte
// record: 3, 8, the token, padCount 6, 16 cipher bytes, 36, the name, 5.
TEST(RecordLayout, EncodersLayOutTheFieldsInOrder) {
    const TokenBytes token = MakePassphraseToken("abcdef");
    ASSERT_EQ(token.size(), 8u);
    const Bytes head = EncodeRecordHead(token, PadCountFor(10));
    EXPECT_EQ(head, Cat({Le(3), Le(8), token, Le(6)}));
    EXPECT_EQ(PadCountOffset(token.size()), 16u);
    const Bytes tail = EncodeRecordTail(16, token.size(), "a.txt");
    EXPECT_EQ(tail, Cat({Le(36), {'a', '.', 't', 'x', 't'}, Le(5)}));
    EXPECT_EQ(head.size() + 16 + tail.size(), 49u);

    const auto compressed = EncodeTrailer(7, true), stored = EncodeTrailer(0, false);
    EXPECT_EQ(Bytes(compressed.begin(), compressed.end()), Cat({Le(7), Le(1)}));
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), Cat({Le(0), Le(2)}));

    const struct { uint64_t length; uint32_t pad; } pads[] = {{0, 0}, {1, 7}, {7, 1}, {8, 0}, {1024, 0}, {1025, 7}};
    for (const auto& p : pads) EXPECT_EQ(PadCountFor(p.length), p.pad) << p.length;
}

// What the record writer appends is the encoders' head, the data and the
// encoders' tail, and the decoders read back what the encoders wrote.
TEST(RecordLayout, WriterAndDecodersAgreeWithTheEncoders) {
    test::TempDir dir;
    test::CRecordingHost host;
    test::WriteFileText(dir / "archive", "");
    test::WriteSampleFile(dir / "src", 1025, 3);
    CArchiveKey key("a passphrase of nine+");
    ASSERT_TRUE(AppendFileRecord(host, key, false, dir / "src", dir / "archive", "d\\f.bin"));
    ASSERT_TRUE(AppendArchiveTrailer(host, dir / "archive", 1, false));
    const Bytes archive = test::ReadFileBytes(dir / "archive");

    const Bytes head = EncodeRecordHead(key.token, 7);
    const Bytes tail = EncodeRecordTail(1032, key.token.size(), "d\\f.bin");
    const auto trailer = EncodeTrailer(1, false);
    ASSERT_EQ(archive.size(), head.size() + 1032 + tail.size() + trailer.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), archive.begin()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), archive.begin() + long(head.size() + 1032)));
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), archive.end() - 8));

    CMemoryReader file(archive.data(), archive.size());
    ArchiveTrailer t;
    std::string problem;
    ASSERT_EQ(DecodeTrailer(file, 0, t, problem), ArchiveStatus::Ok) << problem;
    EXPECT_EQ(t.fileCount, 1u);
    EXPECT_EQ(t.storageMode, kStorageStored);
    RecordTail rt;
    ASSERT_EQ(DecodeRecordTail(file, 0, archive.size() - 8, rt, problem), ArchiveStatus::Ok) << problem;
    EXPECT_EQ(rt.recordOffset, 0u);
    EXPECT_EQ(rt.name, "d\\f.bin");
    RecordHead rh;
    ASSERT_EQ(DecodeRecordHead(file, rt, rh, problem), ArchiveStatus::Ok) << problem;
    EXPECT_EQ(rh.token, key.token);
    EXPECT_EQ(rh.padCount, 7u);
    EXPECT_EQ(rh.cipherLength, 1032u);
}

// A record with `size` data bytes (stored) and its entry.
struct OneRecord {
    Bytes archive;
    ArchiveIndex index;
    Bytes data;
};
OneRecord MakeRecord(std::size_t size, const CArchiveKey& key) {
    test::TempDir dir;
    test::CRecordingHost host;
    test::WriteFileText(dir / "archive", "");
    OneRecord r;
    r.data = test::SampleBytes(size, 5);
    test::WriteFileBytes(dir / "src", r.data);
    EXPECT_TRUE(AppendFileRecord(host, key, false, dir / "src", dir / "archive", "x"));
    EXPECT_TRUE(AppendArchiveTrailer(host, dir / "archive", 1, false));
    r.archive = test::ReadFileBytes(dir / "archive");
    std::string error;
    EXPECT_EQ(ReadArchiveIndex(r.archive.data(), r.archive.size(), 0, r.index, error), ArchiveStatus::Ok) << error;
    return r;
}

// The padding check holds for a record read in one piece (seen in the
// piece) and for one of several pieces (checked before any data goes out):
// a flipped bit in the last cipher block makes the zero bytes non-zero.
TEST(RecordDecryptor, DamagedPaddingIsCaughtBeforeOrWithTheData) {
    CArchiveKey key("padding check");
    for (std::size_t size : {std::size_t(5), std::size_t(13), CRecordDecryptor::kPieceSize + 3,
                             2 * CRecordDecryptor::kPieceSize + 1}) {
        SCOPED_TRACE(size);
        OneRecord r = MakeRecord(size, key);
        const ArchiveEntry& e = r.index.entries.at(0);
        ASSERT_GT(e.padCount, 0u);
        Bytes got;
        std::string problem;
        CMemoryReader good(r.archive.data(), r.archive.size());
        auto collect = [&](const uint8_t* d, std::size_t n) {
            got.insert(got.end(), d, d + n);
            return true;
        };
        ASSERT_EQ(DecryptEntry(good, e, key.key, collect, problem), ArchiveStatus::Ok);
        EXPECT_EQ(got, r.data);

        Bytes damaged = r.archive;
        damaged[e.cipherOffset + e.cipherLength - 1] ^= 0x01;
        CMemoryReader bad(damaged.data(), damaged.size());
        got.clear();
        EXPECT_EQ(DecryptEntry(bad, e, key.key, collect, problem), ArchiveStatus::Damaged);
        EXPECT_EQ(problem, "the end of its data is damaged");
        if (size > CRecordDecryptor::kPieceSize) {
            EXPECT_TRUE(got.empty()) << "data went out before the check";
        }
    }
}

}  // namespace
}  // namespace lockvane
