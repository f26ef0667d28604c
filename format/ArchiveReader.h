// Reads an archive back: walks the records from the trailer at the end of
// the file to the first, checking every length against what the file can
// hold, and decrypts a record's data in fixed-size pieces. The one parser
// the stub, the merger and our own tests share; it never reads out of
// bounds and never trusts a count to size an allocation. It reads only
// through the positional-read interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/ArchiveFile.h"
#include "format/ArchiveFormat.h"
#include "format/PositionalReader.h"
#include "format/RecordLayout.h"

namespace lockvane {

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

// Walks the records. Records may not reach below `minRecordsStart` (the
// stub's own size, where the caller knows it). A file whose size equals
// `minRecordsStart` (> 0) is NoArchive; `error` explains anything else.
[[nodiscard]] ArchiveStatus ReadArchiveIndex(const CPositionalReader& file, uint64_t minRecordsStart,
                                             ArchiveIndex& index, std::string& error);

// Same over bytes in memory (for fuzzing and tests).
[[nodiscard]] ArchiveStatus ReadArchiveIndex(const uint8_t* data, std::size_t size,
                                             uint64_t minRecordsStart, ArchiveIndex& index,
                                             std::string& error);

// One record's data, decrypted piece by piece from a fresh chain. The zero
// padding of the last block is the one check stored data has; it is made
// before the first piece of a record of several pieces goes out, and on the
// piece itself when the record is read in one.
class CRecordDecryptor {
public:
    // A multiple of the block size.
    static constexpr std::size_t kPieceSize = 256 * 1024;

    CRecordDecryptor(const CPositionalReader& file, const ArchiveEntry& entry, const CipherKey& key) noexcept;
    ~CRecordDecryptor();
    CRecordDecryptor(const CRecordDecryptor&) = delete;
    CRecordDecryptor& operator=(const CRecordDecryptor&) = delete;

    bool Done() const noexcept { return m_nRemaining == 0 && m_bStarted; }
    // Decrypts the next piece into `out` (kPieceSize bytes, `scratch` the
    // same) and sets `dataBytes` to the file data in it (padding dropped).
    // Damaged (Problem() says why) or IoError (errno) end the record.
    [[nodiscard]] ArchiveStatus Next(uint8_t* scratch, uint8_t* out, std::size_t& dataBytes);
    const char* Problem() const noexcept { return m_pProblem; }

private:
    ArchiveStatus CheckPaddingAhead();

    const CPositionalReader& m_file;
    const ArchiveEntry& m_entry;
    const CipherKey& m_key;
    uint8_t m_iv[8];
    uint64_t m_nOffset;
    uint64_t m_nRemaining;
    uint64_t m_nDataLeft;
    bool m_bStarted = false;
    const char* m_pProblem = "";
};

// Receives the decrypted data of one record in order; returns false to stop.
using DataSink = std::function<bool(const uint8_t* data, std::size_t size)>;

// Decrypts one record's data (padding dropped and checked) and hands it to
// `sink`. Damaged (with `problem`) when the padding is not intact.
[[nodiscard]] ArchiveStatus DecryptEntry(const CPositionalReader& file, const ArchiveEntry& entry,
                                         const CipherKey& key, const DataSink& sink);
[[nodiscard]] ArchiveStatus DecryptEntry(const CPositionalReader& file, const ArchiveEntry& entry,
                                         const CipherKey& key, const DataSink& sink, std::string& problem);

}  // namespace lockvane
