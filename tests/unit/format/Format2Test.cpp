// Format 2 through its library: what the sealer writes the reader gives
// back with every field; any change to the payload is found (damaged) and
// a wrong passphrase is told apart from damage; frozen payloads are still
// made byte for byte and still read.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/resource.h>

#include <cstring>
#include <map>
#include <thread>
#include <fstream>

#include "Format2Builder.h"
#include "TestSupport.h"
#include "format/Format2.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::Format2Build;
using test::Format2BuildEntry;

// Salts, nonces and stream headers come from a fixed sequence in this
// program, installed before libsodium starts.
const bool g_bRandomInstalled = [] {
    test::InstallDeterministicRandom();
    return true;
}();

// Used directly as the master key instead of one derived from a passphrase. KeyedBuild seals with
// it, ReadAll copies it in, and WithIndexPlaintext derives the index key from it, so the tests
// that use it never run the passphrase hash.
constexpr std::array<uint8_t, kF2KeySize> kFixedKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Where reading a payload stopped, and what it gave.
enum class Stage { NotFormat2, Locate, Index, File, Ok };

// stage is the first step that failed, or Ok. status holds LocateFormat2's result or the first
// failing file's result, and indexStatus holds OpenFormat2Index's. files counts the file entries,
// and filesOk counts those that read through.
struct ReadResult {
    Stage stage = Stage::Ok;
    ArchiveStatus status = ArchiveStatus::Ok;  // Locate and File stages
    Format2IndexStatus indexStatus = Format2IndexStatus::Ok;
    std::string problem;
    std::vector<Format2Entry> entries;
    std::vector<Bytes> contents;  // per entry (empty for folders and links)
    std::size_t filesOk = 0;
    std::size_t files = 0;
};

// Reads the whole payload as the stub would: locate, key, index, every file.
ReadResult ReadAll(const Bytes& payload, const std::string& passphrase,
                   const std::optional<std::array<uint8_t, kF2KeySize>>& fixedKey = std::nullopt) {
    ReadResult r;
    CMemoryReader file(payload.data(), payload.size());
    // Without the footer magic the payload is no format-2 archive. Nothing else is tried, and
    // stage is NotFormat2.
    if (!EndsWithFormat2Footer(file)) {
        r.stage = Stage::NotFormat2;
        return r;
    }
    Format2Layout layout;
    r.status = LocateFormat2(file, layout, r.problem);
    if (r.status != ArchiveStatus::Ok) {
        r.stage = Stage::Locate;
        return r;
    }
    CFormat2Key master;
    // A fixed key skips derivation. Otherwise a failed derivation is flagged by EXPECT_TRUE, yet
    // reading goes on with whatever the key holds.
    if (fixedKey) std::memcpy(master.Data(), fixedKey->data(), kF2KeySize);
    else EXPECT_TRUE(DeriveFormat2Master(passphrase, layout.header, master));
    r.indexStatus = OpenFormat2Index(file, layout, master, r.entries, r.problem);
    if (r.indexStatus != Format2IndexStatus::Ok) {
        r.stage = Stage::Index;
        return r;
    }
    // contents[i] lines up with entries[i]; entries that are not files keep an empty vector.
    r.contents.resize(r.entries.size());
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        if (r.entries[i].type != Format2EntryType::File) continue;
        ++r.files;
        Bytes& out = r.contents[i];
        std::string problem;
        ArchiveStatus s = OpenFormat2File(
            file, r.entries[i], master,
            [&out](const uint8_t* d, std::size_t n) {
                out.insert(out.end(), d, d + n);
                return true;
            },
            problem);
        // Only the first failing file sets stage, status and problem. Later files are still read,
        // so filesOk counts every file that read through.
        if (s == ArchiveStatus::Ok) {
            ++r.filesOk;
        } else if (r.stage == Stage::Ok) {
            r.stage = Stage::File;
            r.status = s;
            r.problem = problem;
        }
    }
    return r;
}

// Seals with kFixedKey as the master key; payloads built this way are read with ReadAll(...,
// kFixedKey).
Format2Build KeyedBuild(std::vector<Format2BuildEntry> entries) {
    Format2Build b;
    b.entries = std::move(entries);
    b.masterKey = kFixedKey;
    return b;
}

TEST(Format2, RoundTripsFilesOfEveryLengthAroundTheChunk) {
    // Empty and small files, sizes one byte either side of a single chunk, three full chunks, and
    // three full chunks plus a short last one.
    const std::size_t sizes[] = {0, 1, 100, kF2ChunkSize - 1, kF2ChunkSize, kF2ChunkSize + 1, 3 * kF2ChunkSize,
                                 3 * kF2ChunkSize + 7};
    for (bool compressed : {false, true}) {
        std::vector<Format2BuildEntry> entries;
        for (std::size_t i = 0; i < std::size(sizes); ++i)
            entries.push_back(Format2BuildEntry::File("f" + std::to_string(i), test::SampleBytes(sizes[i], uint32_t(i + 1)),
                                                      0600, compressed));
        // The same stream lengths and contents must come out whether the sealer is fed 1000 bytes
        // or 1 MiB at a time.
        for (std::size_t piece : {std::size_t(1000), std::size_t(1) << 20}) {
            Format2Build b = KeyedBuild(entries);
            b.writePiece = piece;
            const ReadResult r = ReadAll(b.Build(), "", kFixedKey);
            ASSERT_EQ(r.stage, Stage::Ok) << r.problem;
            ASSERT_EQ(r.entries.size(), entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                SCOPED_TRACE("size " + std::to_string(sizes[i]) + (compressed ? " compressed" : " stored"));
                EXPECT_EQ(r.entries[i].size, sizes[i]);
                EXPECT_EQ(r.entries[i].compressed, compressed);
                EXPECT_EQ(r.entries[i].fileNumber, i);
                EXPECT_TRUE(r.contents[i] == entries[i].content);
                if (!compressed) {
                    // An empty file still has one (final) chunk. Example: kF2ChunkSize + 1 bytes
                    // make 2 chunks, so dataLength = kF2StreamHeaderSize + size + 2 *
                    // kF2ChunkOverhead. With the layout test's 24, 65536 and 17, 70000 bytes give
                    // 24 + 70000 + 34 = 70058.
                    const uint64_t chunks = sizes[i] == 0 ? 1 : (sizes[i] + kF2ChunkSize - 1) / kF2ChunkSize;
                    EXPECT_EQ(r.entries[i].dataLength, kF2StreamHeaderSize + sizes[i] + chunks * kF2ChunkOverhead);
                }
            }
        }
    }
}

TEST(Format2, RoundTripsALargeCompressibleStreamInBoundedPieces) {
    // 48 MiB of zeros with a few marks: a sparse file's shape. The stream
    // stays small, the reader hands out the data in pieces.
    Bytes big(48u << 20, 0);
    // Marks every 7 MiB: the byte at 7k MiB gets 7k, so the byte at 14 MiB gets 14. The mark at
    // offset 0 is 0, the same as the bytes around it.
    for (std::size_t at = 0; at < big.size(); at += 7u << 20) big[at] = uint8_t(at >> 20);
    Format2Build b = KeyedBuild({Format2BuildEntry::File("sparse", big, 0644, true)});
    b.writePiece = 1 << 20;
    const Bytes payload = b.Build();
    // 48 MiB must seal to under 64 KiB, which shows the file went into its stream compressed.
    EXPECT_LT(payload.size(), 64u * 1024);
    CMemoryReader file(payload.data(), payload.size());
    Format2Layout layout;
    std::string problem;
    ASSERT_EQ(LocateFormat2(file, layout, problem), ArchiveStatus::Ok) << problem;
    CFormat2Key master;
    std::memcpy(master.Data(), kFixedKey.data(), kF2KeySize);
    std::vector<Format2Entry> entries;
    ASSERT_EQ(OpenFormat2Index(file, layout, master, entries, problem), Format2IndexStatus::Ok) << problem;
    ASSERT_EQ(entries.size(), 1u);
    std::size_t largestPiece = 0;
    uint64_t total = 0;
    bool same = true;
    ASSERT_EQ(OpenFormat2File(file, entries[0], master,
                              [&](const uint8_t* d, std::size_t n) {
                                  largestPiece = std::max(largestPiece, n);
                                  // Each piece is compared at the offset reached so far, before
                                  // total advances, so both the order and the content of the
                                  // pieces are checked.
                                  same = same && std::memcmp(d, big.data() + total, n) == 0;
                                  total += n;
                                  return true;
                              },
                              problem),
              ArchiveStatus::Ok)
        << problem;
    EXPECT_EQ(total, big.size());
    EXPECT_TRUE(same);
    // No piece handed out may exceed 256 KiB, however small the stream that expands to 48 MiB.
    EXPECT_LE(largestPiece, std::size_t(256) << 10);
}

TEST(Format2, FilesSealedInParallelReadBackInIndexOrder) {
    // Each file's sealer holds its own key and state: four threads seal four
    // files at once under one master key, and the streams put back in
    // index order make a sound archive.
    CFormat2Key master;
    std::memcpy(master.Data(), kFixedKey.data(), kF2KeySize);
    // The library makes the header with a fresh salt and nonce; its encoded bytes go first in the
    // payload and are also passed to the index seal.
    const Format2Header header = NewFormat2Header(kFormat2MinimumCost);
    uint8_t headerBytes[kF2HeaderSize];
    EncodeFormat2Header(header, headerBytes);
    constexpr std::size_t kFiles = 4;
    std::vector<Bytes> contents(kFiles), streams(kFiles);
    std::vector<Format2Entry> entries(kFiles);
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < kFiles; ++n) {
        contents[n] = test::SampleBytes(200000 + 1000 * n, uint32_t(n + 20));
        threads.emplace_back([&, n] {
            // File number n selects each stream's own key; odd-numbered files are compressed.
            CFormat2FileSealer sealer(master, n, n % 2 == 1);
            const Format2Sink sink = [&streams, n](const uint8_t* d, std::size_t size) {
                streams[n].insert(streams[n].end(), d, d + size);
                return true;
            };
            for (std::size_t at = 0; at < contents[n].size(); at += 4096)
                if (!sealer.Write(contents[n].data() + at, std::min<std::size_t>(4096, contents[n].size() - at), sink))
                    return;
            if (!sealer.Finish(sink)) return;
            entries[n].name = "file" + std::to_string(n);
            entries[n].compressed = n % 2 == 1;
            entries[n].size = sealer.InputBytes();
            entries[n].dataLength = sealer.OutputBytes();
        });
    }
    // Every thread is joined before the streams and entries are read.
    for (auto& t : threads) t.join();
    Bytes payload(headerBytes, headerBytes + kF2HeaderSize);
    // Streams are laid out in file-number order, which is the order the index lists them.
    for (const auto& stream : streams) payload.insert(payload.end(), stream.begin(), stream.end());
    // payload.size() here is where the index will start, after the header and every stream. The
    // returned bytes hold the sealed index and the footer.
    const std::vector<uint8_t> end = SealFormat2Index(entries, headerBytes, header, master, payload.size());
    payload.insert(payload.end(), end.begin(), end.end());
    const ReadResult r = ReadAll(payload, "", kFixedKey);
    ASSERT_EQ(r.stage, Stage::Ok) << r.problem;
    ASSERT_EQ(r.files, kFiles);
    for (std::size_t n = 0; n < kFiles; ++n) EXPECT_TRUE(r.contents[n] == contents[n]) << n;
}

// One file's stream, sealed on the calling thread.
Bytes SealStream(const CFormat2Key& master, uint64_t number, const Bytes& contents, uint64_t expectedSize,
                 bool finish = true) {
    // Seals one compressed stream, writing 1 MiB at a time. expectedSize goes to the sealer, and
    // finish = false leaves the sealer unfinished.
    Bytes stream;
    CFormat2FileSealer sealer(master, number, true, expectedSize);
    const Format2Sink sink = [&stream](const uint8_t* d, std::size_t size) {
        stream.insert(stream.end(), d, d + size);
        return true;
    };
    for (std::size_t at = 0; at < contents.size(); at += 1 << 20)
        EXPECT_TRUE(sealer.Write(contents.data() + at, std::min<std::size_t>(1 << 20, contents.size() - at), sink));
    if (finish) EXPECT_TRUE(sealer.Finish(sink));
    return stream;
}

TEST(Format2, LargeFilesCompressOnZstdThreadsAndAKeptCompressorGivesAFreshOnesBytes) {
    // A file from kF2ParallelCompressionMin on is one frame made by zstd's
    // threads, and it reads back; the compressor a thread keeps afterwards
    // (after that frame and after a file left unfinished) seals a small file
    // to the very bytes a new thread's fresh compressor gives.
    CFormat2Key master;
    std::memcpy(master.Data(), kFixedKey.data(), kF2KeySize);
    Bytes large;
    large.reserve(kF2ParallelCompressionMin + 300000);
    // Numbered text lines are added until the file passes kF2ParallelCompressionMin by 300000
    // bytes. line * 2654435761u wraps in 32 bits, which keeps the values varied.
    for (uint32_t line = 0; large.size() < kF2ParallelCompressionMin + 300000; ++line) {
        const std::string text = "line " + std::to_string(line) + " value=" + std::to_string(line * 2654435761u) + "\n";
        large.insert(large.end(), text.begin(), text.end());
    }
    const Bytes small = test::SampleBytes(150000, 5);

    Bytes fresh;
    // On a new thread the compressor is made fresh. Seed 77 is set before this seal and again
    // before kept, so only what the compressor did before differs.
    std::thread([&] {
        test::SeedDeterministicRandom(77);
        fresh = SealStream(master, 1, small, small.size());
    }).join();

    test::SeedDeterministicRandom(78);
    const Bytes largeStream = SealStream(master, 0, large, large.size());
    // zstd's threads cut the frame into jobs: not the one-thread bytes
    // (the sealing programs link a zstd that has threads).
    test::SeedDeterministicRandom(78);
    // Same seed but an expected size of 0: the bytes must differ from largeStream. This shows that
    // the stream sealed with its real size was not made the one-thread way.
    EXPECT_FALSE(SealStream(master, 0, large, 0) == largeStream);
    (void)SealStream(master, 1, small, small.size(), false);
    test::SeedDeterministicRandom(77);
    const Bytes kept = SealStream(master, 1, small, small.size());
    EXPECT_TRUE(kept == fresh);

    const Format2Header header = NewFormat2Header(kFormat2MinimumCost);
    uint8_t headerBytes[kF2HeaderSize];
    EncodeFormat2Header(header, headerBytes);
    std::vector<Format2Entry> entries(2);
    entries[0].name = "large";
    entries[0].size = large.size();
    entries[0].dataLength = largeStream.size();
    entries[1].name = "small";
    entries[1].size = small.size();
    entries[1].dataLength = kept.size();
    for (auto& e : entries) e.compressed = true;
    Bytes payload(headerBytes, headerBytes + kF2HeaderSize);
    payload.insert(payload.end(), largeStream.begin(), largeStream.end());
    payload.insert(payload.end(), kept.begin(), kept.end());
    const std::vector<uint8_t> end = SealFormat2Index(entries, headerBytes, header, master, payload.size());
    payload.insert(payload.end(), end.begin(), end.end());
    const ReadResult r = ReadAll(payload, "", kFixedKey);
    ASSERT_EQ(r.stage, Stage::Ok) << r.problem;
    ASSERT_EQ(r.files, 2u);
    EXPECT_TRUE(r.contents[0] == large);
    EXPECT_TRUE(r.contents[1] == small);
    // Damage in the large frame's data is found, and the decompressor this
    // thread keeps reads the next archive as if new.
    Bytes damaged = payload;
    // The offset is the header, the 24-byte stream header and three full chunks of 65553 bytes,
    // plus 100. That is a byte inside the fourth chunk of the large stream.
    damaged[kF2HeaderSize + 24 + 65553 * 3 + 100] ^= 0x10;
    EXPECT_NE(ReadAll(damaged, "", kFixedKey).filesOk, 2u);
    // The original, read on the same thread right after the damaged one, must read in full, so the
    // failed decompression leaves nothing behind.
    EXPECT_EQ(ReadAll(payload, "", kFixedKey).filesOk, 2u);
    // Frees what this thread kept, so no compressor or decompressor state reaches later tests.
    ReleaseFormat2Compressor();
    ReleaseFormat2Decompressor();
}

TEST(Format2, KeepsEveryFieldOfEveryEntryType) {
    // Mode 04644 keeps a bit above the permission bits, and lost/parent/file must read back even
    // with no folder entries above it.
    std::vector<Format2BuildEntry> entries = {
        Format2BuildEntry::Folder("dir", 0700),
        Format2BuildEntry::Folder("dir/empty", 0755),
        Format2BuildEntry::File("dir/key", Bytes{'k'}, 0600),
        Format2BuildEntry::File("run.sh", Bytes{'#', '!'}, 0755, true),
        Format2BuildEntry::Link("dir/link", "../run.sh"),
        Format2BuildEntry::File("back\\slash", Bytes{}, 04644),
        Format2BuildEntry::File("lost/parent/file", Bytes{'x'}),  // no folder entries for it
    };
    // A negative time, the last nanosecond of a second and a time past 2^32 seconds all must come
    // back unchanged.
    entries[2].mtimeSeconds = -86400;  // before the epoch
    entries[2].mtimeNanoseconds = 999999999;
    entries[4].mtimeSeconds = int64_t(1) << 40;
    const ReadResult r = ReadAll(KeyedBuild(entries).Build(), "", kFixedKey);
    ASSERT_EQ(r.stage, Stage::Ok) << r.problem;
    ASSERT_EQ(r.entries.size(), entries.size());
    uint64_t fileNumber = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Format2Entry& e = r.entries[i];
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(e.type, entries[i].type);
        EXPECT_EQ(e.name, entries[i].name);
        EXPECT_EQ(e.target, entries[i].target);
        EXPECT_EQ(e.mode, entries[i].mode);
        EXPECT_EQ(e.mtimeSeconds, entries[i].mtimeSeconds);
        EXPECT_EQ(e.mtimeNanoseconds, entries[i].mtimeNanoseconds);
        EXPECT_EQ(e.compressed, entries[i].compressed);
        EXPECT_EQ(e.size, entries[i].content.size());
        EXPECT_TRUE(r.contents[i] == entries[i].content);
        // fileNumber counts only files, in index order, so here it runs 0 to 3 over the four
        // files. Folders and links get no stream and a data length of 0.
        if (e.type == Format2EntryType::File) EXPECT_EQ(e.fileNumber, fileNumber++);
        else EXPECT_EQ(e.dataLength, 0u);
    }
}

TEST(Format2, PadsTheIndexToPadmeLengths) {
    // Known values of Padmé (Nikitin et al., "Reducing Metadata Leakage from
    // Encrypted Files and Communication with PURBs", 2019), worked by hand:
    // L = 2^E + r keeps the top floor(log2 E) + 1 bits.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {8, 8},       {9, 10},     {10, 10},   {11, 12},  {16, 16},  {17, 18},  {33, 36},
        {100, 104},   {255, 256},  {1000, 1024}, {1025, 1088}, {65537, 67584}, {(1ull << 40) + 1, (1ull << 40) + (1ull << 34)},
    };
    // For 1025: E = 10, so floor(log2 10) + 1 = 4 bits are kept and the low 10 - 4 = 6 bits round
    // up. Adding 63 and clearing the low 6 bits gives 1088.
    for (const auto& [in, out] : cases) EXPECT_EQ(Format2PaddedLength(in), out) << in;

    // An archive of 1 file and one of 2 files with shorter names seal to
    // indexes of the same length.
    auto indexLength = [](std::vector<Format2BuildEntry> entries) {
        const Bytes p = KeyedBuild(std::move(entries)).Build();
        uint64_t length = 0;
        // The index length is the little-endian word at footer bytes 16 to 23, read from its top
        // byte down.
        for (int i = 7; i >= 0; --i) length = (length << 8) | p[p.size() - kF2FooterSize + 16 + i];
        return length;
    };
    EXPECT_EQ(indexLength({Format2BuildEntry::File(std::string(60, 'n'), {})}),
              indexLength({Format2BuildEntry::File("a", {}), Format2BuildEntry::File(std::string(15, 'b'), {})}));
}

// ---- The layout, read by hand ---------------------------------------------

uint64_t Le(const uint8_t* p, int bytes) {
    // Little-endian: p[bytes - 1] is the most significant byte. For example, bytes 10 27 00 00
    // read with 4 give 0x2710 = 10000.
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

TEST(Format2, LaysOutHeaderIndexStreamsAndFooterByteForByte) {
    // An independent reading of the layout with libsodium directly: offsets,
    // checksums, the key derivation and every field of the index as the
    // format's description gives them.
    const std::string passphrase = "layout by hand";
    test::SeedDeterministicRandom(42);
    Format2Build b;
    b.passphrase = passphrase;
    b.entries = {Format2BuildEntry::Folder("d", 0750), Format2BuildEntry::File("d/f", test::SampleBytes(70000, 3), 0640),
                 Format2BuildEntry::Link("l", "d/f")};
    b.entries[1].mtimeSeconds = 1234567890;
    b.entries[1].mtimeNanoseconds = 5;
    const Bytes p = b.Build();

    // The deterministic sequence gives the salt, then the index nonce.
    test::SeedDeterministicRandom(42);
    // Reseeding with 42 and drawing 40 bytes repeats what Build drew first: the 16-byte salt at
    // offset 24, then the 24-byte index nonce at offset 40.
    uint8_t expectRandom[40];
    randombytes_buf(expectRandom, sizeof expectRandom);

    ASSERT_GE(p.size(), kF2HeaderSize + kF2FooterSize);
    const uint8_t* h = p.data();
    // Header: the magic, the word 2 at 8, opslimit 1 at 12, memlimit 8192 at 16, salt and nonce at
    // 24, and at 64 a 32-byte BLAKE2b hash of the first 64 bytes. It is 96 bytes in all.
    EXPECT_EQ(std::memcmp(h, "LVNARC2\n", 8), 0);
    EXPECT_EQ(Le(h + 8, 4), 2u);
    EXPECT_EQ(Le(h + 12, 4), 1u);
    EXPECT_EQ(Le(h + 16, 8), 8192u);
    EXPECT_EQ(std::memcmp(h + 24, expectRandom, 40), 0);
    uint8_t hash[32];
    crypto_generichash(hash, 32, h, 64, nullptr, 0);
    EXPECT_EQ(std::memcmp(h + 64, hash, 32), 0);

    // Footer: the magic, the whole payload length at 8, the index length at 16, a 32-byte hash of
    // the header and sealed index at 24, and a 16-byte hash of the footer's first 56 bytes at 56.
    const uint8_t* f = p.data() + p.size() - kF2FooterSize;
    EXPECT_EQ(std::memcmp(f, "LVNEND2\n", 8), 0);
    EXPECT_EQ(Le(f + 8, 8), p.size());
    const uint64_t indexLength = Le(f + 16, 8);
    const uint8_t* index = f - indexLength;
    Bytes headerAndIndex(h, h + 96);
    headerAndIndex.insert(headerAndIndex.end(), index, index + indexLength);
    crypto_generichash(hash, 32, headerAndIndex.data(), headerAndIndex.size(), nullptr, 0);
    EXPECT_EQ(std::memcmp(f + 24, hash, 32), 0);
    uint8_t footerHash[16];
    crypto_generichash(footerHash, 16, f, 56, nullptr, 0);
    EXPECT_EQ(std::memcmp(f + 56, footerHash, 16), 0);

    uint8_t master[32], indexKey[32], fileKey[32];
    // Argon2id with the header's costs gives the master key. KDF subkey 0 under the context
    // Lockvane opens the index, and subkey 1 opens the only file's stream.
    ASSERT_EQ(crypto_pwhash(master, 32, passphrase.data(), passphrase.size(), h + 24, 1, 8192,
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    crypto_kdf_derive_from_key(indexKey, 32, 0, "Lockvane", master);
    crypto_kdf_derive_from_key(fileKey, 32, 1, "Lockvane", master);
    Bytes plain(indexLength - 16);
    unsigned long long plainLength = 0;
    // The index is sealed with XChaCha20-Poly1305, with the whole 96-byte header as associated
    // data and the nonce at header byte 40; 16 of its bytes are the tag.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLength, nullptr, index, indexLength, h, 96,
                                                         h + 40, indexKey),
              0);
    ASSERT_GE(plainLength, 8u);
    // The plaintext starts with the entry count, here 3.
    EXPECT_EQ(Le(plain.data(), 8), 3u);
    // Folder, file, link: 44 fixed bytes each, then name and target.
    const std::size_t used = 8 + (44 + 1) + (44 + 3) + (44 + 1 + 3);
    EXPECT_EQ(plainLength, Format2PaddedLength(used));
    const uint8_t* e = plain.data() + 8;
    // Entry fields: type at 0 (2 folder, 1 file, 3 link), flags at 1, mode at 4, mtime at 8 and
    // 16, size at 20, data length at 28, name length at 36 and target length at 40.
    EXPECT_EQ(e[0], 2);
    EXPECT_EQ(e[1], 0);
    EXPECT_EQ(Le(e + 4, 4), 0750u);
    EXPECT_EQ(Le(e + 36, 4), 1u);
    EXPECT_EQ(e[44], 'd');
    e += 45;
    // 70000 bytes make two chunks, so the stream is 24 + 70000 + 2 * 17 = 70058 bytes.
    const uint64_t streamLength = 24 + 70000 + 2 * 17;
    EXPECT_EQ(e[0], 1);
    EXPECT_EQ(e[1], 0);
    EXPECT_EQ(Le(e + 2, 2), 0u);
    EXPECT_EQ(Le(e + 4, 4), 0640u);
    EXPECT_EQ(Le(e + 8, 8), 1234567890u);
    EXPECT_EQ(Le(e + 16, 4), 5u);
    EXPECT_EQ(Le(e + 20, 8), 70000u);
    EXPECT_EQ(Le(e + 28, 8), streamLength);
    EXPECT_EQ(Le(e + 36, 4), 3u);
    EXPECT_EQ(Le(e + 40, 4), 0u);
    EXPECT_EQ(std::memcmp(e + 44, "d/f", 3), 0);
    e += 47;
    EXPECT_EQ(e[0], 3);
    EXPECT_EQ(Le(e + 20, 8), 0u);
    EXPECT_EQ(Le(e + 40, 4), 3u);
    // A link's name and target are stored back to back: l, then d/f.
    EXPECT_EQ(std::memcmp(e + 44, "ld/f", 4), 0);
    for (std::size_t i = used; i < plainLength; ++i) EXPECT_EQ(plain[i], 0) << i;
    // The index follows the header and the single stream with no gap.
    EXPECT_EQ(index, p.data() + 96 + streamLength);

    // The stream: header, one full MESSAGE chunk, the rest FINAL.
    crypto_secretstream_xchacha20poly1305_state st;
    // The stream header is the stream's first 24 bytes. The first chunk, at 120, is 65536 bytes of
    // data plus 17 of overhead.
    ASSERT_EQ(crypto_secretstream_xchacha20poly1305_init_pull(&st, p.data() + 96, fileKey), 0);
    Bytes chunk(65536);
    unsigned long long n = 0;
    unsigned char tag = 0xff;
    ASSERT_EQ(crypto_secretstream_xchacha20poly1305_pull(&st, chunk.data(), &n, &tag, p.data() + 120, 65553, nullptr, 0),
              0);
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(tag, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    const Bytes data = test::SampleBytes(70000, 3);
    EXPECT_EQ(std::memcmp(chunk.data(), data.data(), 65536), 0);
    ASSERT_EQ(crypto_secretstream_xchacha20poly1305_pull(&st, chunk.data(), &n, &tag, p.data() + 120 + 65553,
                                                         70000 - 65536 + 17, nullptr, 0),
              0);
    EXPECT_EQ(n, 70000u - 65536);
    EXPECT_EQ(tag, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
    EXPECT_EQ(std::memcmp(chunk.data(), data.data() + 65536, n), 0);
}

TEST(Format2, SameRandomnessSameBytesOtherwiseNothingRepeats) {
    const std::vector<Format2BuildEntry> entries = {Format2BuildEntry::File("a", test::SampleBytes(1000, 1)),
                                                    Format2BuildEntry::File("b", test::SampleBytes(1000, 1))};
    test::SeedDeterministicRandom(7);
    const Bytes first = KeyedBuild(entries).Build();
    test::SeedDeterministicRandom(7);
    EXPECT_TRUE(KeyedBuild(entries).Build() == first);
    test::SeedDeterministicRandom(8);
    const Bytes other = KeyedBuild(entries).Build();
    ASSERT_EQ(other.size(), first.size());
    // Bytes 24 to 63, the salt and nonce, must not be identical under another seed.
    EXPECT_FALSE(std::equal(other.begin() + 24, other.begin() + 64, first.begin() + 24));
    // Two files of the same content seal to different streams, even under one master key.
    const std::size_t streamLength = 24 + 1000 + 17;
    EXPECT_FALSE(std::equal(first.begin() + 96, first.begin() + 96 + streamLength, first.begin() + 96 + streamLength));
}

// ---- Damage, lies and a wrong passphrase ----------------------------------

const std::string kSweepPassphrase = "sweep passphrase";

Bytes SweepArchive() {
    // A small archive under a real passphrase, with each entry type, an empty file and a
    // compressed one. Seed 1000 makes it the same on every call; the header test below builds the
    // same shape with seed 1001.
    test::SeedDeterministicRandom(1000);
    Format2Build b;
    b.passphrase = kSweepPassphrase;
    b.entries = {Format2BuildEntry::Folder("d"), Format2BuildEntry::File("d/a", test::SampleBytes(40, 5)),
                 Format2BuildEntry::File("b", test::SampleBytes(300, 6), 0600, true),
                 Format2BuildEntry::File("e", {}), Format2BuildEntry::Link("d/l", "a")};
    return b.Build();
}

// What a changed payload must do: fail somewhere, as damage (a payload
// that no longer ends in the footer magic is no format-2 archive at all,
// which the stub then reads, and rejects, as the classic format).
void ExpectRejected(const ReadResult& r, const std::string& what) {
    SCOPED_TRACE(what);
    switch (r.stage) {
    case Stage::NotFormat2:
        return;
    case Stage::Locate:
    case Stage::File:
        EXPECT_EQ(r.status, ArchiveStatus::Damaged) << r.problem;
        EXPECT_FALSE(r.problem.empty());
        break;
    case Stage::Index:
        EXPECT_EQ(r.indexStatus, Format2IndexStatus::Damaged) << r.problem;
        EXPECT_FALSE(r.problem.empty());
        break;
    case Stage::Ok:
        ADD_FAILURE() << "the changed payload read as sound";
        break;
    }
    // A failure at the File stage must leave at least one file unread.
    EXPECT_FALSE(r.stage == Stage::File && r.filesOk == r.files);
}

TEST(Format2Tamper, EveryBitFlipIsFoundAsDamage) {
    const Bytes original = SweepArchive();
    ASSERT_EQ(ReadAll(original, kSweepPassphrase).stage, Stage::Ok);
    // The archive stays under 2000 bytes, so the sweep makes fewer than 16000 reads.
    ASSERT_LT(original.size(), 2000u);
    std::map<Stage, int> stages;
    for (std::size_t byte = 0; byte < original.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes changed = original;
            changed[byte] ^= uint8_t(1 << bit);
            const ReadResult r = ReadAll(changed, kSweepPassphrase);
            ExpectRejected(r, "bit " + std::to_string(bit) + " of byte " + std::to_string(byte));
            ++stages[r.stage];
            // Stops at the first failing flip, so a broken rule is reported once rather than for
            // every bit.
            if (HasFailure()) return;
        }
    }
    // Each layer did its part: footer magic, checksums, index rules none
    // (a flip cannot pass its checksum), streams.
    EXPECT_GT(stages[Stage::NotFormat2], 0);
    EXPECT_GT(stages[Stage::Locate], 0);
    EXPECT_GT(stages[Stage::File], 0);
}

TEST(Format2Tamper, EveryTruncationIsFound) {
    const Bytes original = SweepArchive();
    // Every proper prefix and every proper suffix, from empty up to one byte short of the whole
    // payload.
    for (std::size_t keep = 0; keep < original.size(); ++keep) {
        // Cut at the end, and cut at the front (as if the stub in front grew).
        ExpectRejected(ReadAll(Bytes(original.begin(), original.begin() + keep), kSweepPassphrase),
                       "first " + std::to_string(keep) + " bytes");
        ExpectRejected(ReadAll(Bytes(original.end() - keep, original.end()), kSweepPassphrase),
                       "last " + std::to_string(keep) + " bytes");
        if (HasFailure()) return;
    }
}

TEST(Format2Tamper, ReadsBehindAnyProgramAndRejectsBytesSlippedIn) {
    const Bytes original = SweepArchive();
    Bytes withStub;
    withStub.reserve(5000 + original.size());
    // 5000 bytes of 0x7f in front stand for the program the payload follows; the reader must find
    // the payload from its end.
    withStub.assign(5000, 0x7f);
    std::copy(original.begin(), original.end(), std::back_inserter(withStub));
    const ReadResult r = ReadAll(withStub, kSweepPassphrase);
    ASSERT_EQ(r.stage, Stage::Ok) << r.problem;
    // Entry offsets count from the start of the file: entry 1, the first file, begins after the
    // 5000 bytes and the header.
    EXPECT_EQ(r.entries[1].dataOffset, 5000u + kF2HeaderSize);
    // One byte more between the data and the index, or in the data.
    for (std::size_t at : {kF2HeaderSize, kF2HeaderSize + 30, original.size() - kF2FooterSize}) {
        Bytes longer(original.begin(), original.begin() + std::ptrdiff_t(at));
        longer.push_back(0);
        longer.insert(longer.end(), original.begin() + std::ptrdiff_t(at), original.end());
        ExpectRejected(ReadAll(longer, kSweepPassphrase), "a byte slipped in at " + std::to_string(at));
    }
}

TEST(Format2Tamper, WrongPassphraseIsToldApartFromDamage) {
    const Bytes original = SweepArchive();
    // A changed last letter, a trailing space, an empty passphrase and a single letter.
    for (const std::string wrong : {"sweep passphrasE", "sweep passphrase ", "", "s"}) {
        const ReadResult r = ReadAll(original, wrong);
        // All four must stop at the index as WrongPassphrase and hand out no entries.
        EXPECT_EQ(r.stage, Stage::Index) << wrong;
        EXPECT_EQ(r.indexStatus, Format2IndexStatus::WrongPassphrase) << wrong;
        EXPECT_TRUE(r.entries.empty());
    }
}

TEST(Format2Tamper, AHeaderOfAnotherArchiveIsDamageNotAWrongPassphrase) {
    // Two archives of one passphrase and one shape: the header of one on
    // the rest of the other (pieces of two splits) is found without a key.
    const Bytes first = SweepArchive();
    test::SeedDeterministicRandom(1001);
    Format2Build b;
    b.passphrase = kSweepPassphrase;
    b.entries = {Format2BuildEntry::Folder("d"), Format2BuildEntry::File("d/a", test::SampleBytes(40, 5)),
                 Format2BuildEntry::File("b", test::SampleBytes(300, 6), 0600, true),
                 Format2BuildEntry::File("e", {}), Format2BuildEntry::Link("d/l", "a")};
    const Bytes second = b.Build();
    // Seed 1001 gives another salt and other nonces but the same sizes, so the first kF2HeaderSize
    // bytes can be swapped in whole.
    ASSERT_EQ(first.size(), second.size());
    Bytes mixed = first;
    std::copy_n(second.begin(), kF2HeaderSize, mixed.begin());
    const ReadResult r = ReadAll(mixed, kSweepPassphrase);
    // The footer's hash covers the header, so LocateFormat2 must reject the mix before any key is
    // derived.
    EXPECT_EQ(r.stage, Stage::Locate);
    EXPECT_EQ(r.status, ArchiveStatus::Damaged) << r.problem;
}

TEST(Format2Tamper, SwappedReorderedAndSplicedStreamsAreFound) {
    const Bytes a = test::SampleBytes(3 * kF2ChunkSize + 10, 11);
    const Bytes c = test::SampleBytes(3 * kF2ChunkSize + 10, 12);
    const auto build = [&](std::function<void(std::vector<Bytes>&)> edit) {
        Format2Build b;
        b.passphrase = "one passphrase";
        b.entries = {Format2BuildEntry::File("a", a), Format2BuildEntry::File("c", c)};
        b.editStreams = std::move(edit);
        return b;
    };
    // Another archive's stream at the same place, sealed with the same
    // passphrase (its own salt makes it another key).
    Bytes spliceSource;
    // This build runs only for its edit hook, which captures the first stream of an archive sealed
    // under its own salt.
    build([&spliceSource](std::vector<Bytes>& s) { spliceSource = s[0]; }).Build();

    // One full chunk as stored: kF2ChunkSize bytes of data plus kF2ChunkOverhead.
    const std::size_t chunk = kF2ChunkSize + kF2ChunkOverhead;
    const std::pair<const char*, std::function<void(std::vector<Bytes>&)>> cases[] = {
        {"streams swapped", [](std::vector<Bytes>& s) { std::swap(s[0], s[1]); }},
        {"chunks 1 and 2 swapped",
         [chunk](std::vector<Bytes>& s) {
             // Swaps the first and second chunks that follow the 24-byte stream header.
             std::swap_ranges(s[0].begin() + 24, s[0].begin() + 24 + std::ptrdiff_t(chunk),
                              s[0].begin() + 24 + std::ptrdiff_t(chunk));
         }},
        {"a chunk of the other file",
         [chunk](std::vector<Bytes>& s) {
             // Overwrites this file's second chunk with the other file's second chunk.
             std::copy_n(s[1].begin() + 24 + std::ptrdiff_t(chunk), chunk, s[0].begin() + 24 + std::ptrdiff_t(chunk));
         }},
        {"the stream header of the other file",
         [](std::vector<Bytes>& s) { std::copy_n(s[1].begin(), 24, s[0].begin()); }},
        {"a stream from another archive", [&spliceSource](std::vector<Bytes>& s) { s[0] = spliceSource; }},
    };
    for (const auto& [what, edit] : cases) {
        const ReadResult r = ReadAll(build(edit).Build(), "one passphrase");
        ExpectRejected(r, what);
        // The index is untouched in every case, so each change can only be found while a stream is
        // decrypted.
        EXPECT_EQ(r.stage, Stage::File) << what;
    }
}

TEST(Format2Tamper, AStreamCutAtAChunkBoundaryIsFoundEvenWhenTheIndexAgrees) {
    // The index is sealed over the shorter stream and a matching size, so
    // only the missing final tag tells.
    Format2Build b = KeyedBuild({Format2BuildEntry::File("a", test::SampleBytes(3 * kF2ChunkSize, 2))});
    // Keeps the stream header and two full chunks, and drops the third chunk, which carries the
    // final tag.
    b.editStreams = [](std::vector<Bytes>& s) { s[0].resize(24 + 2 * (kF2ChunkSize + kF2ChunkOverhead)); };
    // The index's size matches the two chunks that are kept, so no length check can tell.
    b.editIndex = [](std::vector<Format2Entry>& e) { e[0].size = 2 * kF2ChunkSize; };
    const ReadResult r = ReadAll(b.Build(), "", kFixedKey);
    EXPECT_EQ(r.stage, Stage::File);
    EXPECT_EQ(r.status, ArchiveStatus::Damaged);
    EXPECT_NE(r.problem.find("final"), std::string::npos) << r.problem;
}

TEST(Format2Tamper, AnIndexThatBreaksARuleIsDamaged) {
    const Bytes data = test::SampleBytes(5000, 4);
    using Edit = std::function<void(std::vector<Format2Entry>&)>;
    struct Case {
        const char* what;
        Edit edit;
        Stage stage;
    };
    const auto rename = [](std::string name) { return Edit([name](std::vector<Format2Entry>& e) { e[1].name = name; }); };
    // A stored file's size follows from its data length, so errors in it are found at the index. A
    // compressed file's size is known only once it is decompressed, so those cases and the swapped
    // streams fail at File.
    const Case cases[] = {
        {"a name climbing out", rename("../x"), Stage::Index},
        {"a name climbing out later", rename("d/../../x"), Stage::Index},
        {"an absolute name", rename("/etc/x"), Stage::Index},
        {"an empty part", rename("d//x"), Stage::Index},
        {"a trailing slash", rename("d/x/"), Stage::Index},
        {"a dot part", rename("d/./x"), Stage::Index},
        {"a lone dot", rename("."), Stage::Index},
        {"a NUL", rename(std::string("a\0b", 3)), Stage::Index},
        {"an empty name", rename(""), Stage::Index},
        {"a name too long", rename(std::string(65536, 'n')), Stage::Index},
        {"a link without target", [](std::vector<Format2Entry>& e) { e[2].target.clear(); }, Stage::Index},
        {"a link target with NUL", [](std::vector<Format2Entry>& e) { e[2].target = std::string("a\0", 2); }, Stage::Index},
        {"a folder with a target", [](std::vector<Format2Entry>& e) { e[0].target = "x"; }, Stage::Index},
        {"a folder with a size", [](std::vector<Format2Entry>& e) { e[0].size = 1; }, Stage::Index},
        {"a compressed folder", [](std::vector<Format2Entry>& e) { e[0].compressed = true; }, Stage::Index},
        {"an unknown type", [](std::vector<Format2Entry>& e) { e[0].type = Format2EntryType(4); }, Stage::Index},
        {"a mode too large", [](std::vector<Format2Entry>& e) { e[1].mode = 010000; }, Stage::Index},
        {"nanoseconds of a whole second", [](std::vector<Format2Entry>& e) { e[1].mtimeNanoseconds = 1000000000; },
         Stage::Index},
        {"a stored file's size too large", [](std::vector<Format2Entry>& e) { e[1].size += 1; }, Stage::Index},
        {"a stored file's size too small", [](std::vector<Format2Entry>& e) { e[1].size -= 1; }, Stage::Index},
        {"data lengths that do not tile the data",
         [](std::vector<Format2Entry>& e) { e[3].dataLength -= 1; }, Stage::Index},
        {"a data length no stream has",
         [](std::vector<Format2Entry>& e) {
             // 24 + 16 is shorter than a stream header plus one chunk's overhead (24 + 17), so no
             // stream has this length.
             e[3].dataLength = 24 + 16;
         },
         Stage::Index},
        {"streams in the wrong order", [](std::vector<Format2Entry>& e) { std::swap(e[1], e[3]); }, Stage::File},
        {"a compressed file's size too large", [](std::vector<Format2Entry>& e) { e[3].size += 1; }, Stage::File},
        {"a compressed file's size too small", [](std::vector<Format2Entry>& e) { e[3].size -= 1; }, Stage::File},
        {"a compressed file said stored", [](std::vector<Format2Entry>& e) { e[3].compressed = false; }, Stage::Index},
        {"a file dropped from the index",
         [](std::vector<Format2Entry>& e) { e.erase(e.begin() + 3); }, Stage::Index},
    };
    for (const Case& c : cases) {
        // Entries: 0 is folder d, 1 is stored file d/f, 2 is link d/l and 3 is compressed file z.
        // Each case edits this list before the index is sealed.
        Format2Build b = KeyedBuild({Format2BuildEntry::Folder("d"), Format2BuildEntry::File("d/f", data),
                                     Format2BuildEntry::Link("d/l", "f"), Format2BuildEntry::File("z", data, 0644, true)});
        b.editIndex = c.edit;
        const ReadResult r = ReadAll(b.Build(), "", kFixedKey);
        ExpectRejected(r, c.what);
        EXPECT_EQ(r.stage, c.stage) << c.what << ": " << r.problem;
        if (r.stage == Stage::Index) {
            // An index that fails gives no entries at all, not a partial list.
            EXPECT_TRUE(r.entries.empty()) << c.what;
        }
    }
}

// Decrypts the index, lets `edit` change its plaintext, seals it again and
// mends the footer: lies below the entry list's own encoding.
Bytes WithIndexPlaintext(const Bytes& payload, const std::function<void(Bytes&)>& edit) {
    const uint8_t* f = payload.data() + payload.size() - kF2FooterSize;
    const uint64_t indexLength = Le(f + 16, 8);
    const std::size_t indexAt = payload.size() - kF2FooterSize - std::size_t(indexLength);
    uint8_t indexKey[32];
    crypto_kdf_derive_from_key(indexKey, 32, 0, "Lockvane", kFixedKey.data());
    Bytes plain(indexLength - 16);
    unsigned long long n = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, payload.data() + indexAt,
                                                         indexLength, payload.data(), 96, payload.data() + 40, indexKey),
              0);
    // The edit may change the plaintext's length. The sealed index, both footer lengths and both
    // footer hashes are rebuilt from the result, so only the plaintext's own rules can reject it.
    edit(plain);
    Bytes out(payload.begin(), payload.begin() + std::ptrdiff_t(indexAt));
    Bytes sealed(plain.size() + 16);
    // Resealed with the same header as associated data and the same nonce at header byte 40.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), plain.size(), payload.data(), 96,
                                               nullptr, payload.data() + 40, indexKey);
    out.insert(out.end(), sealed.begin(), sealed.end());
    uint8_t footer[kF2FooterSize];
    std::memcpy(footer, f, 8);
    // The payload length is everything kept so far plus the new footer.
    for (int i = 0; i < 8; ++i) footer[8 + i] = uint8_t((out.size() + kF2FooterSize) >> (8 * i));
    for (int i = 0; i < 8; ++i) footer[16 + i] = uint8_t(sealed.size() >> (8 * i));
    Bytes headerAndIndex(payload.begin(), payload.begin() + 96);
    headerAndIndex.insert(headerAndIndex.end(), sealed.begin(), sealed.end());
    crypto_generichash(footer + 24, 32, headerAndIndex.data(), headerAndIndex.size(), nullptr, 0);
    crypto_generichash(footer + 56, 16, footer, 56, nullptr, 0);
    out.insert(out.end(), footer, footer + kF2FooterSize);
    return out;
}

TEST(Format2Tamper, AnIndexWhoseEncodingLiesIsDamaged) {
    const Bytes original =
        KeyedBuild({Format2BuildEntry::File("f", Bytes{1, 2, 3}), Format2BuildEntry::Folder("g")}).Build();
    // An unedited reseal must read as sound, so each failure below comes from its edit.
    ASSERT_EQ(ReadAll(WithIndexPlaintext(original, [](Bytes&) {}), "", kFixedKey).stage, Stage::Ok);
    // The folder entry starts after the 8-byte count and the file's 44 fixed bytes and 1-byte
    // name, at 53.
    const std::size_t second = 8 + 44 + 1;  // the folder's entry
    // p[7] = 0x20 makes the count 0x20 << 56 = 2^61. Writing 0x7f to byte 38 or 43 of the folder
    // entry makes its name or target length reach far past the end.
    const std::pair<const char*, std::function<void(Bytes&)>> cases[] = {
        {"a count one too high", [](Bytes& p) { p[0] += 1; }},
        {"a count one too low", [](Bytes& p) { p[0] -= 1; }},
        {"a count of 2^64-1", [](Bytes& p) { std::fill_n(p.begin(), 8, 0xff); }},
        {"a count of 2^61", [](Bytes& p) { p[7] = 0x20; }},
        {"padding not zero", [](Bytes& p) { p.back() = 1; }},
        {"padding too long", [](Bytes& p) { p.insert(p.end(), 8, 0); }},
        {"padding too short", [](Bytes& p) { p.pop_back(); }},
        {"no room for the entries", [](Bytes& p) { p.resize(8 + 44); }},
        {"an unknown flag", [](Bytes& p) { p[8 + 1] = 2; }},
        {"a reserved byte set", [](Bytes& p) { p[8 + 3] = 1; }},
        {"a name length past the end", [second](Bytes& p) { p[second + 36 + 2] = 0x7f; }},
        {"a name length of 0", [second](Bytes& p) { p[second + 36] = 0; }},
        {"a target length past the end", [second](Bytes& p) { p[second + 40 + 3] = 0x7f; }},
    };
    for (const auto& [what, edit] : cases) {
        const ReadResult r = ReadAll(WithIndexPlaintext(original, edit), "", kFixedKey);
        EXPECT_EQ(r.stage, Stage::Index) << what;
        EXPECT_EQ(r.indexStatus, Format2IndexStatus::Damaged) << what << ": " << r.problem;
        EXPECT_FALSE(r.problem.empty());
    }
}

TEST(Format2Tamper, ACostOutOfBoundsIsDamageBeforeAnyDerivation) {
    struct Case {
        Format2Cost cost;
        bool accepted;
    };
    // Accepted: opslimit 1 to 10 and memlimit 8192 to 2^30. One step past either end, or all ones,
    // must be Damaged.
    const Case cases[] = {
        {{1, 8192}, true},
        {{10, 1ull << 30}, true},
        {{0, 8192}, false},
        {{11, 8192}, false},
        {{0xffffffffu, 8192}, false},
        {{1, 8191}, false},
        {{1, (1ull << 30) + 1}, false},
        {{1, ~0ull}, false},
    };
    for (const Case& c : cases) {
        Format2Build b = KeyedBuild({Format2BuildEntry::File("f", Bytes{1})});
        b.cost = c.cost;
        const Bytes payload = b.Build();
        CMemoryReader file(payload.data(), payload.size());
        Format2Layout layout;
        std::string problem;
        // Peak resident size before and after locating must grow by under 4096 ru_maxrss units, so
        // merely reading a header spends none of its cost.
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const ArchiveStatus status = LocateFormat2(file, layout, problem);
        getrusage(RUSAGE_SELF, &after);
        const std::string what = std::to_string(c.cost.opslimit) + "/" + std::to_string(c.cost.memlimit);
        EXPECT_EQ(status, c.accepted ? ArchiveStatus::Ok : ArchiveStatus::Damaged) << what;
        // Neither a refused nor an accepted cost is spent by locating.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 4096) << what;
        if (c.accepted) {
            EXPECT_EQ(layout.header.cost.opslimit, c.cost.opslimit);
            EXPECT_EQ(layout.header.cost.memlimit, c.cost.memlimit);
        } else {
            // A refusal must name its cause in the problem text.
            EXPECT_NE(problem.find("out of bounds"), std::string::npos) << problem;
        }
    }
}

TEST(Format2Tamper, FooterLengthsOutOfBoundsAreDamage) {
    const Bytes original = KeyedBuild({Format2BuildEntry::File("f", Bytes{1})}).Build();
    // Writes both lengths little-endian and recomputes the footer's own 16-byte hash, so only the
    // length rules can reject the result.
    const auto withFooter = [&original](uint64_t payloadLength, uint64_t indexLength) {
        Bytes p = original;
        uint8_t* f = p.data() + p.size() - kF2FooterSize;
        for (int i = 0; i < 8; ++i) f[8 + i] = uint8_t(payloadLength >> (8 * i));
        for (int i = 0; i < 8; ++i) f[16 + i] = uint8_t(indexLength >> (8 * i));
        crypto_generichash(f + 56, 16, f, 56, nullptr, 0);
        return p;
    };
    const uint64_t size = original.size();
    const uint64_t indexLength = Le(original.data() + size - kF2FooterSize + 16, 8);
    // Payload lengths one over, all ones and 0; index lengths under 24, 0, one more than fits
    // between the 96-byte header and the 72-byte footer, all ones, past 2^30, and one off the real
    // value either way.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {size + 1, indexLength}, {~0ull, indexLength}, {0, indexLength}, {96 + 24 + 71, 24},
        {size, 23}, {size, 0}, {size, size - 96 - 72 + 1}, {size, ~0ull}, {size, (1ull << 30) + 1},
        {size, indexLength + 1}, {size, indexLength - 1},
    };
    for (const auto& [p, i] : cases) {
        const ReadResult r = ReadAll(withFooter(p, i), "", kFixedKey);
        EXPECT_EQ(r.stage, Stage::Locate) << p << " " << i;
        EXPECT_EQ(r.status, ArchiveStatus::Damaged) << p << " " << i;
    }
}

// A file whose reads fail from byte `failFrom` on, as a disk error would.
class CFailingReader final : public CPositionalReader {
public:
    CFailingReader(const Bytes& bytes, uint64_t failFrom) : m_bytes(bytes), m_nFailFrom(failFrom) {}
    // Serves reads from a borrowed byte vector, which must outlive the reader. A read fails when
    // Holds rejects it or when it ends past m_nFailFrom; a read ending exactly at m_nFailFrom
    // still succeeds.
    bool ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept override {
        if (!Holds(offset, size) || offset + size > m_nFailFrom) return false;
        std::memcpy(buffer, m_bytes.data() + offset, size);
        return true;
    }
    uint64_t Size() const noexcept override { return m_bytes.size(); }

private:
    const Bytes& m_bytes;
    uint64_t m_nFailFrom;
};

TEST(Format2, AReadErrorIsAnIoErrorNotDamage) {
    const Bytes payload = KeyedBuild({Format2BuildEntry::File("f", test::SampleBytes(100000, 1))}).Build();
    CFormat2Key master;
    std::memcpy(master.Data(), kFixedKey.data(), kF2KeySize);
    std::string problem;
    Format2Layout layout;
    // The footer, the header, the index: each unreadable in turn.
    for (uint64_t failFrom : {payload.size() - 1, uint64_t(50), payload.size() - kF2FooterSize - 1}) {
        CFailingReader file(payload, failFrom);
        EXPECT_EQ(LocateFormat2(file, layout, problem), ArchiveStatus::IoError) << failFrom;
        EXPECT_FALSE(problem.empty());
    }
    CMemoryReader whole(payload.data(), payload.size());
    ASSERT_EQ(LocateFormat2(whole, layout, problem), ArchiveStatus::Ok);
    std::vector<Format2Entry> entries;
    // Locating succeeded on a whole reader; now index reads that end past the index's first byte
    // fail, so OpenFormat2Index must report IoError.
    EXPECT_EQ(OpenFormat2Index(CFailingReader(payload, layout.indexOffset + 1), layout, master, entries, problem),
              Format2IndexStatus::IoError);
    ASSERT_EQ(OpenFormat2Index(whole, layout, master, entries, problem), Format2IndexStatus::Ok);
    // The second chunk of the stream cannot be read.
    CFailingReader file(payload, kF2HeaderSize + 24 + kF2ChunkSize + 100);
    EXPECT_EQ(OpenFormat2File(file, entries[0], master, [](const uint8_t*, std::size_t) { return true; }, problem),
              ArchiveStatus::IoError);
    EXPECT_FALSE(problem.empty());
}

TEST(Format2, AStoppedSinkCancelsAndAFileSaysWhoItIs) {
    const Bytes payload = KeyedBuild({Format2BuildEntry::File("f", test::SampleBytes(200000, 1))}).Build();
    CMemoryReader file(payload.data(), payload.size());
    Format2Layout layout;
    std::string problem;
    ASSERT_EQ(LocateFormat2(file, layout, problem), ArchiveStatus::Ok);
    CFormat2Key master;
    std::memcpy(master.Data(), kFixedKey.data(), kF2KeySize);
    std::vector<Format2Entry> entries;
    ASSERT_EQ(OpenFormat2Index(file, layout, master, entries, problem), Format2IndexStatus::Ok);
    int calls = 0;
    // The sink refuses on its second call. OpenFormat2File must report Cancelled and make no third
    // call.
    EXPECT_EQ(OpenFormat2File(file, entries[0], master, [&calls](const uint8_t*, std::size_t) { return ++calls < 2; },
                              problem),
              ArchiveStatus::Cancelled);
    EXPECT_EQ(calls, 2);
    // The same stream under another file number is another key.
    Format2Entry other = entries[0];
    // Another file number derives another stream key, so the unchanged bytes must fail to open as
    // Damaged.
    other.fileNumber = 1;
    EXPECT_EQ(OpenFormat2File(file, other, master, [](const uint8_t*, std::size_t) { return true; }, problem),
              ArchiveStatus::Damaged);
}

}  // namespace
}  // namespace lockvane
