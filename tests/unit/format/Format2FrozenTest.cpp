// The frozen format-2 payloads in tests/data: the sealer, given the same
// inputs and the same randomness, makes them again byte for byte, and the
// reader reads them. A change that breaks either is a change of the format:
// archives already sent could no longer be read, or no longer be made alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <zstd.h>

#include "Format2Builder.h"
#include "TestSupport.h"
#include "format/Format2.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::Format2Build;
using test::Format2BuildEntry;

// Runs during static initialization, so the fixed random sequence is in place before any test, and
// before libsodium starts in this program; the bool itself is never read.
const bool g_bRandomInstalled = [] {
    test::InstallDeterministicRandom();
    return true;
}();

// One frozen payload and what made it: the file under tests/data, its passphrase, the seed of the
// random sequence, and whether its files are compressed. Changing any field here changes the
// sealed bytes, and the first test then fails.
struct FrozenPayload {
    const char* file;
    const char* passphrase;
    uint64_t seed;
    bool compressed;
};

const FrozenPayload kFrozen[] = {
    {"format2-stored-tree.bin", "frozen format two", 2001, false},
    {"format2-compressed-tree.bin", "a second frozen passphrase, longer than 56 bytes: no limit here", 2002, true},
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The inputs, as tests/data/README.md lists them.
std::vector<Format2BuildEntry> FrozenEntries(bool compressed) {
    // Byte i is (7i + 3) mod 251: i = 0 gives 3, i = 1 gives 10, i = 36 gives 255 mod 251 = 4.
    // Values stay under 251, so the cast never cuts bits.
    Bytes counting(1025);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t((7 * i + 3) % 251);
    std::string lines;
    // Forty numbered lines give the text file repetitive content.
    for (int n = 0; n < 40; ++n) lines += "Frozen archive text, line " + std::to_string(n) + "\n";
    // This order is the index order the reader test expects, entry by entry.
    std::vector<Format2BuildEntry> entries = {
        Format2BuildEntry::Folder("Docs", 0755),
        Format2BuildEntry::Folder("Docs/Empty", 0700),
        Format2BuildEntry::File("Docs/id_key", Text("private key material\n"), 0600, compressed),
        Format2BuildEntry::File("Docs/1025.bin", counting, 0644, compressed),
        Format2BuildEntry::Link("Docs/latest", "../run.sh"),
        Format2BuildEntry::File("run.sh", Text("#!/bin/sh\necho hello\n"), 0755, compressed),
        Format2BuildEntry::File("back\\slash.txt", Text(lines), 0644, compressed),
        Format2BuildEntry::File("empty", {}, 0640, compressed),
    };
    // Entry i gets 1700000000 + 3600i seconds and 1000i nanoseconds. For example, entry 2
    // (Docs/id_key) gets 1700007200 s and 2000 ns; the reader compares both fields.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].mtimeSeconds = 1700000000 + int64_t(i) * 3600;
        entries[i].mtimeNanoseconds = uint32_t(i) * 1000;
    }
    return entries;
}

Bytes Seal(const FrozenPayload& frozen) {
    // Seeding just before building makes the salt, nonces and stream headers repeat for the same
    // seed. The minimum cost is also what the reader test expects to find in the header.
    test::SeedDeterministicRandom(frozen.seed);
    Format2Build b;
    b.entries = FrozenEntries(frozen.compressed);
    b.passphrase = frozen.passphrase;
    b.cost = kFormat2MinimumCost;
    return b.Build();
}

// Paths resolve inside the source tree named by LOCKVANE_SOURCE_DIR, so a freeze writes the files
// kept with the sources.
std::string DataPath(const char* file) { return std::string(LOCKVANE_SOURCE_DIR) + "/tests/data/" + file; }

TEST(Format2Frozen, TheSealerMakesTheFrozenPayloadsAgain) {
    for (const FrozenPayload& frozen : kFrozen) {
        // The payload is sealed for every row, even a compressed one that is skipped below.
        const Bytes made = Seal(frozen);
        // Written once, when they were frozen; never again.
        if (std::getenv("LOCKVANE_FREEZE_FORMAT2")) test::WriteFileBytes(DataPath(frozen.file), made);
        // This read comes after any freeze write, so with LOCKVANE_FREEZE_FORMAT2 set the
        // comparison is against what was just written.
        const Bytes stored = test::ReadFileBytes(DataPath(frozen.file));
        // zstd's output is its own version's: compressed payloads are
        // reproduced only with the zstd they were made with.
        if (frozen.compressed && ZSTD_versionNumber() != 10504) continue;
        EXPECT_TRUE(made == stored) << frozen.file;
    }
}

// The reader needs no particular zstd, so both payloads are checked here whatever their
// compression.
TEST(Format2Frozen, TheReaderReadsTheFrozenPayloads) {
    ASSERT_TRUE(InitFormat2Crypto());
    for (const FrozenPayload& frozen : kFrozen) {
        SCOPED_TRACE(frozen.file);
        const Bytes payload = test::ReadFileBytes(DataPath(frozen.file));
        CMemoryReader file(payload.data(), payload.size());
        ASSERT_TRUE(EndsWithFormat2Footer(file));
        Format2Layout layout;
        std::string problem;
        ASSERT_EQ(LocateFormat2(file, layout, problem), ArchiveStatus::Ok) << problem;
        // payloadStart is 0 because each frozen file holds the payload alone, with nothing in
        // front of it.
        EXPECT_EQ(layout.payloadStart, 0u);
        EXPECT_EQ(layout.header.cost.opslimit, kFormat2MinimumCost.opslimit);
        EXPECT_EQ(layout.header.cost.memlimit, kFormat2MinimumCost.memlimit);
        CFormat2Key master;
        // The master key comes from the passphrase and from the salt and cost in the decoded
        // header.
        ASSERT_TRUE(DeriveFormat2Master(frozen.passphrase, layout.header, master));
        std::vector<Format2Entry> entries;
        ASSERT_EQ(OpenFormat2Index(file, layout, master, entries, problem), Format2IndexStatus::Ok) << problem;
        const std::vector<Format2BuildEntry> expected = FrozenEntries(frozen.compressed);
        ASSERT_EQ(entries.size(), expected.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(entries[i].type, expected[i].type);
            EXPECT_EQ(entries[i].name, expected[i].name);
            EXPECT_EQ(entries[i].target, expected[i].target);
            EXPECT_EQ(entries[i].mode, expected[i].mode);
            EXPECT_EQ(entries[i].mtimeSeconds, expected[i].mtimeSeconds);
            EXPECT_EQ(entries[i].mtimeNanoseconds, expected[i].mtimeNanoseconds);
            EXPECT_EQ(entries[i].compressed, expected[i].compressed);
            // Folders and links have no stream to open.
            if (entries[i].type != Format2EntryType::File) continue;
            Bytes content;
            // The sink appends each decrypted piece and returns true to keep reading; the pieces
            // joined must equal the content given to the sealer.
            ASSERT_EQ(OpenFormat2File(file, entries[i], master,
                                      [&content](const uint8_t* d, std::size_t n) {
                                          content.insert(content.end(), d, d + n);
                                          return true;
                                      },
                                      problem),
                      ArchiveStatus::Ok)
                << problem;
            EXPECT_TRUE(content == expected[i].content);
        }
    }
}

}  // namespace
}  // namespace lockvane
