// Archives made field by field for the tests of the receiving side: each
// field the record writer would fill in can be set to a lie (a count, a pad
// count, a token, a kind), bytes can be slipped in front of the records,
// and a record's data stream is given as it is to be encrypted, so a zstd
// frame without a checksum or with a second frame after it can be stored.
// Made in the test itself, never kept as an opaque file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "format/ArchiveFormat.h"

namespace lockvane::test {

struct HandRecord {
    HandRecord() = default;
    HandRecord(std::string n, Bytes s) : name(std::move(n)), stream(std::move(s)) {}

    std::string name;
    Bytes stream;                      // the data stream before encryption
    std::optional<uint32_t> padCount;  // default: what the stream's length gives
    std::optional<TokenBytes> token;   // default: the archive passphrase's
    uint32_t recordKind = kRecordKind;
};

struct HandArchive {
    std::string passphrase = "hand made 1";
    bool compressed = false;
    std::vector<HandRecord> records;
    std::optional<uint32_t> fileCount;    // default: the number of records
    std::optional<uint32_t> storageMode;  // default: from `compressed`
    Bytes before;                         // slipped in before the first record

    // The records and trailer (what follows the program).
    Bytes Build() const;
    // A copy of the built stub with Build() appended, executable, at `path`.
    void WriteWithStub(const std::string& path) const;
};

// One zstd frame of `data`, with or without its content checksum.
Bytes ZstdFrame(const Bytes& data, bool checksum = true);

// A name of `parts` parts of `partLength` bytes each ("a\a\...").
std::string DeepName(std::size_t parts, std::size_t partLength = 1, char letter = 'a');

}  // namespace lockvane::test
