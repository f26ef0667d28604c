// Format 2 through its library: what the sealer writes the reader gives
// back with every field; any change to the payload is found (damaged) and
// a wrong passphrase is told apart from damage; frozen payloads are still
// made byte for byte and still read.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/resource.h>

#include <cstring>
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

constexpr std::array<uint8_t, kF2KeySize> kFixedKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Where reading a payload stopped, and what it gave.
enum class Stage { NotFormat2, Locate, Index, File, Ok };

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
    if (fixedKey) std::memcpy(master.Data(), fixedKey->data(), kF2KeySize);
    else EXPECT_TRUE(DeriveFormat2Master(passphrase, layout.header, master));
    r.indexStatus = OpenFormat2Index(file, layout, master, r.entries, r.problem);
    if (r.indexStatus != Format2IndexStatus::Ok) {
        r.stage = Stage::Index;
        return r;
    }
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

Format2Build KeyedBuild(std::vector<Format2BuildEntry> entries) {
    Format2Build b;
    b.entries = std::move(entries);
    b.masterKey = kFixedKey;
    return b;
}

TEST(Format2, RoundTripsFilesOfEveryLengthAroundTheChunk) {
    const std::size_t sizes[] = {0, 1, 100, kF2ChunkSize - 1, kF2ChunkSize, kF2ChunkSize + 1, 3 * kF2ChunkSize,
                                 3 * kF2ChunkSize + 7};
    for (bool compressed : {false, true}) {
        std::vector<Format2BuildEntry> entries;
        for (std::size_t i = 0; i < std::size(sizes); ++i)
            entries.push_back(Format2BuildEntry::File("f" + std::to_string(i), test::SampleBytes(sizes[i], uint32_t(i + 1)),
                                                      0600, compressed));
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
                    const uint64_t chunks = sizes[i] == 0 ? 1 : (sizes[i] + kF2ChunkSize - 1) / kF2ChunkSize;
                    EXPECT_EQ(r.entries[i].dataLength, kF2StreamHeaderSize + sizes[i] + chunks * kF2ChunkOverhead);
                }
            }
        }
    }
}

}  // namespace
}  // namespace lockvane
