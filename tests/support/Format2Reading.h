// Reading a whole format-2 archive back through the library's reader, for
// the tests of the sealing side: every entry as stored, with every file's
// data authenticated and opened.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "format/Format2.h"

namespace lockvane::test {

struct Format2ReadEntry {
    Format2EntryType type = Format2EntryType::File;
    std::string name;
    uint32_t mode = 0;
    int64_t mtimeSeconds = 0;
    uint32_t mtimeNanoseconds = 0;
    uint64_t size = 0;
    std::string target;
    Bytes content;
    bool operator==(const Format2ReadEntry&) const = default;
};
void PrintTo(const Format2ReadEntry& e, std::ostream* os);

struct Format2ReadBack {
    std::string problem;  // "" when everything read back
    uint64_t payloadStart = 0;
    Format2Cost cost;
    std::vector<Format2ReadEntry> entries;
};

// Reads every entry of the format-2 archive at `path` under `passphrase`.
Format2ReadBack ReadFormat2Archive(const std::string& path, const std::string& passphrase);

}  // namespace lockvane::test
