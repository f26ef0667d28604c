// Format-2 payloads made in memory for the tests of the reading side: the
// real sealer makes every stream and the index, from a list of entries
// with their contents, under a chosen cost and passphrase, or under a given
// master key without Argon2id (for the fuzz seeds and tests that must be
// quick). Between sealing and the index a test may rewrite the streams
// (swap, cut, splice) or the entries (lie about a size, give a hostile
// name or link target, reorder): the index and its checksums are then made
// over the lies, so only the rule being tested is broken.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "format/Format2.h"

namespace lockvane::test {

struct Format2BuildEntry {
    Format2EntryType type = Format2EntryType::File;
    std::string name;
    Bytes content;       // files: the data
    std::string target;  // links: what the link says
    uint32_t mode = 0644;
    int64_t mtimeSeconds = 1700000000;
    uint32_t mtimeNanoseconds = 0;
    bool compressed = false;

    static Format2BuildEntry File(std::string name, Bytes content, uint32_t mode = 0644, bool compressed = false);
    static Format2BuildEntry Folder(std::string name, uint32_t mode = 0755);
    static Format2BuildEntry Link(std::string name, std::string target);
};

struct Format2Build {
    std::vector<Format2BuildEntry> entries;
    std::string passphrase = "hand made 2";
    Format2Cost cost = kFormat2MinimumCost;
    // Given: the master key itself, and no Argon2id (the header still says `cost`).
    std::optional<std::array<uint8_t, kF2KeySize>> masterKey;
    // Bytes fed to the sealer at a time (a file's content is cut into these).
    std::size_t writePiece = 100000;
    // After sealing: the streams in file order, to be rewritten.
    std::function<void(std::vector<Bytes>& streams)> editStreams;
    // Then the entries, whose dataLength already match the (edited) streams.
    std::function<void(std::vector<Format2Entry>& entries)> editIndex;

    // The payload: header, streams, index, footer.
    Bytes Build() const;
    // A copy of the built stub with Build() appended, executable, at `path`.
    void WriteWithStub(const std::string& path) const;
};

// Makes libsodium's randomness (salts, nonces, stream headers) a fixed
// sequence for known-answer tests. Installed before sodium_init, in a test
// program only (a static object's constructor in the test's own file),
// which also starts libsodium; SeedDeterministicRandom restarts the sequence
// so a test's bytes do not depend on the tests run before it.
void InstallDeterministicRandom();
void SeedDeterministicRandom(uint64_t seed);

// The master key a build with `masterKey` unset derives (Argon2id).
void DeriveBuildMaster(const Format2Build& build, const Format2Header& header, CFormat2Key& master);

}  // namespace lockvane::test
