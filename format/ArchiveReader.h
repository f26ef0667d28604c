// Reads an archive back: walks the records from the trailer at the end of
// the file to the first, checking every length against what the file can
// hold, and decrypts a record's data in fixed-size pieces. The one parser
// the stub, the merger's tests and our own tests share; it never reads out
// of bounds and never trusts a count to size an allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/ArchiveFormat.h"

namespace lockvane {

enum class ArchiveStatus {
    Ok,
    NoArchive,  // nothing appended after the program's own bytes
    Damaged,    // inconsistent lengths, counts or fields
    IoError,    // the file could not be read
    Cancelled,  // the data consumer asked to stop
};

struct ArchiveEntry {
    std::string name;       // as stored: '\' between folders
    uint64_t recordOffset;  // first byte of the record
    uint64_t cipherOffset;  // first byte of the ciphertext
    uint32_t cipherLength;  // C, a multiple of 8
    uint32_t padCount;      // 0..7
    uint64_t DataLength() const noexcept { return uint64_t(cipherLength) - padCount; }
};

struct ArchiveIndex {
    uint32_t storageMode = 0;
    TokenBytes token;                   // the same in every record
    std::vector<ArchiveEntry> entries;  // first record first
    uint64_t recordsStart = 0;          // where the first record begins
};

// A read-only file for random access (pread).
class CArchiveFile {
public:
    CArchiveFile() = default;
    ~CArchiveFile();
    CArchiveFile(const CArchiveFile&) = delete;
    CArchiveFile& operator=(const CArchiveFile&) = delete;

    [[nodiscard]] bool Open(const std::string& path);
    uint64_t Size() const noexcept { return m_nSize; }
    int Descriptor() const noexcept { return m_nFd; }
    // Reads exactly `size` bytes at `offset`; false on a short read or error.
    [[nodiscard]] bool ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept;

private:
    int m_nFd = -1;
    uint64_t m_nSize = 0;
};

// Walks the records. Records may not reach below `minRecordsStart` (the
// stub's own size, where the caller knows it). A file whose size equals
// `minRecordsStart` (> 0) is NoArchive; `error` explains anything else.
[[nodiscard]] ArchiveStatus ReadArchiveIndex(const CArchiveFile& file, uint64_t minRecordsStart,
                                             ArchiveIndex& index, std::string& error);

// Same over bytes in memory (for fuzzing and tests).
[[nodiscard]] ArchiveStatus ReadArchiveIndex(const uint8_t* data, std::size_t size,
                                             uint64_t minRecordsStart, ArchiveIndex& index,
                                             std::string& error);

// Receives the decrypted data of one record in order; returns false to stop.
using DataSink = std::function<bool(const uint8_t* data, std::size_t size)>;

// Decrypts one record's data (padding dropped) and hands it to `sink`.
[[nodiscard]] ArchiveStatus DecryptEntry(const CArchiveFile& file, const ArchiveEntry& entry,
                                         const CipherKey& key, const DataSink& sink);

}  // namespace lockvane
