// The archive walk and record decryption.
#include "format/ArchiveReader.h"

#include <cerrno>
#include <cstring>

namespace lockvane {
namespace {

// The walk reads a handful of small fields per record, moving from the end
// of the file to its start, so reads go through a window that is filled
// backwards: an archive of thousands of small files costs a few hundred
// reads instead of several per record.
class CWindowedReader final : public CPositionalReader {
public:
    // Only a reference is kept, so the wrapped reader must outlive this one.
    explicit CWindowedReader(const CPositionalReader& file) : m_file(file) {}

    uint64_t Size() const noexcept override { return m_file.Size(); }
    // A read lying wholly inside the window is copied from it. A read larger than half the window
    // goes straight to the file and leaves the window alone. Any other read refills the window.
    bool ReadAt(uint64_t offset, void* buffer, std::size_t n) const noexcept override {
        if (!Holds(offset, n)) return false;
        if (offset >= m_nStart && offset + n <= m_nStart + m_nFilled) {
            std::memcpy(buffer, m_window.data() + (offset - m_nStart), n);
            return true;
        }
        if (n > kWindow / 2) return m_file.ReadAt(offset, buffer, n);
        // A window that ends with the wanted bytes, so the fields before
        // them (read next) are in it too.
        const uint64_t end = offset + n;
        // The refilled window ends at offset + n. For offset 100000 and n 4, it covers 34468 to
        // 100004. When end is below 64 KiB, the window starts at 0 and holds only end bytes.
        const uint64_t start = end > kWindow ? end - kWindow : 0;
        // Emptied before the read, so a failed read cannot leave a window claiming bytes that were
        // partly overwritten.
        m_nFilled = 0;
        if (!m_file.ReadAt(start, m_window.data(), std::size_t(end - start))) return false;
        m_nStart = start;
        m_nFilled = std::size_t(end - start);
        std::memcpy(buffer, m_window.data() + (offset - m_nStart), n);
        return true;
    }

private:
    static constexpr std::size_t kWindow = 64 * 1024;
    const CPositionalReader& m_file;
    // Mutable so that the const ReadAt can keep its cache.
    mutable std::vector<uint8_t> m_window = std::vector<uint8_t>(kWindow);
    mutable uint64_t m_nStart = 0;
    mutable std::size_t m_nFilled = 0;
};

ArchiveStatus Fail(ArchiveStatus status, std::string& error, std::string text) {
    error = std::move(text);
    return status;
}

}  // namespace

ArchiveStatus ReadArchiveIndex(const CPositionalReader& file, uint64_t minStart, ArchiveIndex& index,
                               std::string& error) {
    index = ArchiveIndex{};
    // A file exactly minStart bytes long has nothing after the stub, which is told apart from a
    // damaged archive.
    if (minStart > 0 && file.Size() == minStart) return Fail(ArchiveStatus::NoArchive, error, "no archive is appended");
    CWindowedReader src(file);
    ArchiveTrailer trailer;
    ArchiveStatus status = DecodeTrailer(src, minStart, trailer, error);
    if (status != ArchiveStatus::Ok) return status;

    index.storageMode = trailer.storageMode;
    std::vector<ArchiveEntry> reversed;
    reversed.reserve(trailer.fileCount);
    // The records are walked from the trailer backwards: each tail gives its record's offset, and
    // that offset becomes the end of the record before it. Entries are gathered last-first and
    // then reversed into file order, and recordsStart ends at the first record.
    uint64_t pos = file.Size() - kTrailerSize;
    for (uint32_t i = 0; i < trailer.fileCount; ++i) {
        // Numbered from fileCount down, so "record 1" is the first in the file.
        const std::string where = "record " + std::to_string(trailer.fileCount - i) + ": ";
        std::string problem;
        RecordTail tail;
        RecordHead head;
        status = DecodeRecordTail(src, minStart, pos, tail, problem);
        if (status == ArchiveStatus::Ok) status = DecodeRecordHead(src, tail, head, problem);
        if (status != ArchiveStatus::Ok) return Fail(status, error, where + problem);
        // The token of the last record in the file becomes the archive's, and every other record
        // must carry the same bytes.
        if (i == 0)
            index.token = head.token;
        else if (head.token != index.token)
            return Fail(ArchiveStatus::Damaged, error, where + "the records disagree on the passphrase token");

        ArchiveEntry entry;
        entry.name = std::move(tail.name);
        entry.recordOffset = tail.recordOffset;
        // By the layout, the padCount field follows recordKind, tokenLength and the T-byte token,
        // and the ciphertext starts after its 4 bytes. With T = 16, that is at 28 bytes into the
        // record.
        entry.cipherOffset = tail.recordOffset + PadCountOffset(head.tokenLength) + 4;
        entry.cipherLength = head.cipherLength;
        entry.padCount = head.padCount;
        reversed.push_back(std::move(entry));
        pos = tail.recordOffset;
    }
    index.entries.assign(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
    index.recordsStart = pos;
    return ArchiveStatus::Ok;
}

ArchiveStatus ReadArchiveIndex(const uint8_t* data, std::size_t size, uint64_t minRecordsStart,
                               ArchiveIndex& index, std::string& error) {
    return ReadArchiveIndex(CMemoryReader(data, size), minRecordsStart, index, error);
}

// Every record restarts its chain from kArchiveIv, and m_nDataLeft counts the plain bytes still to
// hand out.
CRecordDecryptor::CRecordDecryptor(const CPositionalReader& file, const ArchiveEntry& entry,
                                   const CipherKey& key) noexcept
    : m_file(file),
      m_entry(entry),
      m_key(key),
      m_nOffset(entry.cipherOffset),
      m_nRemaining(entry.cipherLength),
      m_nDataLeft(entry.DataLength()) {
    std::memcpy(m_iv, kArchiveIv, sizeof m_iv);
}

// The chaining value is wiped when the decryptor goes away.
CRecordDecryptor::~CRecordDecryptor() { SecureWipe(m_iv, sizeof m_iv); }

// The writer fills the last block beyond the data with zero bytes; anything
// else there means the tail of the record was damaged. Its own 8 bytes and
// the block before them (its chaining value) are all it takes.
ArchiveStatus CRecordDecryptor::CheckPaddingAhead() {
    // No padding, or less than one block, leaves nothing to check.
    if (m_entry.padCount == 0 || m_entry.cipherLength < 8) return ArchiveStatus::Ok;
    uint8_t blocks[16];
    uint8_t iv[8];
    uint8_t plain[8];
    // From 16 bytes up, the block before the last is the last block's chaining value. With 8 to 15
    // bytes, the one block chains from kArchiveIv.
    if (m_entry.cipherLength >= 16) {
        if (!m_file.ReadAt(m_entry.cipherOffset + m_entry.cipherLength - 16, blocks, 16)) return ArchiveStatus::IoError;
        std::memcpy(iv, blocks, 8);
    } else {
        if (!m_file.ReadAt(m_entry.cipherOffset, blocks + 8, 8)) return ArchiveStatus::IoError;
        std::memcpy(iv, kArchiveIv, 8);
    }
    CbcDecrypt(blocks + 8, plain, 8, m_key, iv);
    bool zero = true;
    // With padCount 3, plain[5], plain[6] and plain[7] must all be zero.
    for (uint32_t i = 8 - m_entry.padCount; i < 8; ++i) zero = zero && plain[i] == 0;
    SecureWipe(plain, sizeof plain);
    SecureWipe(iv, sizeof iv);
    if (zero) return ArchiveStatus::Ok;
    m_pProblem = "the end of its data is damaged";
    return ArchiveStatus::Damaged;
}

ArchiveStatus CRecordDecryptor::Next(uint8_t* scratch, uint8_t* out, std::size_t& dataBytes) {
    dataBytes = 0;
    // The padding check runs once, on the first call, and only when the record spans more than one
    // piece.
    if (!m_bStarted) {
        m_bStarted = true;
        // A record of several pieces has its padding checked before any of
        // its data goes out; one read in one piece shows it in that piece.
        if (m_nRemaining > kPieceSize) {
            ArchiveStatus padding = CheckPaddingAhead();
            if (padding != ArchiveStatus::Ok) {
                // Zeroing m_nRemaining stops any further reads of this record after an error.
                m_nRemaining = 0;
                return padding;
            }
        }
    }
    if (m_nRemaining == 0) return ArchiveStatus::Ok;
    const std::size_t n = std::size_t(m_nRemaining < kPieceSize ? m_nRemaining : kPieceSize);
    if (!m_file.ReadAt(m_nOffset, scratch, n)) {
        m_nRemaining = 0;
        return ArchiveStatus::IoError;
    }
    CbcDecrypt(scratch, out, int32_t(n), m_key, m_iv);
    // Bytes of the piece beyond the remaining data are padding. With 13 data bytes in 16 of
    // ciphertext, 13 are given and bytes 13 to 15 are padding.
    const std::size_t give = std::size_t(m_nDataLeft < n ? m_nDataLeft : n);
    const bool wholeRecord = m_nRemaining == m_entry.cipherLength;
    m_nRemaining -= n;
    m_nOffset += n;
    m_nDataLeft -= give;
    // When the whole record fit in one piece, its padding is checked here. A damaged record
    // returns before dataBytes is set, so none of its bytes reach the caller.
    if (m_nRemaining == 0 && wholeRecord) {
        bool zero = true;
        for (std::size_t i = give; i < n; ++i) zero = zero && out[i] == 0;
        if (!zero) {
            m_pProblem = "the end of its data is damaged";
            return ArchiveStatus::Damaged;
        }
    }
    dataBytes = give;
    return ArchiveStatus::Ok;
}

ArchiveStatus DecryptEntry(const CPositionalReader& file, const ArchiveEntry& entry, const CipherKey& key,
                           const DataSink& sink, std::string& problem) {
    // Only the output buffer holds plaintext, so it is the one wiped at the end.
    std::vector<uint8_t> in(CRecordDecryptor::kPieceSize), out(CRecordDecryptor::kPieceSize);
    CRecordDecryptor decryptor(file, entry, key);
    ArchiveStatus status = ArchiveStatus::Ok;
    while (!decryptor.Done()) {
        std::size_t give = 0;
        status = decryptor.Next(in.data(), out.data(), give);
        if (status != ArchiveStatus::Ok) {
            if (status == ArchiveStatus::Damaged) problem = decryptor.Problem();
            break;
        }
        // A sink that returns false ends the walk as Cancelled.
        if (give > 0 && !sink(out.data(), give)) {
            status = ArchiveStatus::Cancelled;
            break;
        }
    }
    SecureWipe(out.data(), out.size());
    return status;
}

// For callers that have no use for the text describing damage.
ArchiveStatus DecryptEntry(const CPositionalReader& file, const ArchiveEntry& entry, const CipherKey& key,
                           const DataSink& sink) {
    std::string problem;
    return DecryptEntry(file, entry, key, sink, problem);
}

}  // namespace lockvane
