// The archive walk and record decryption.
#include "format/ArchiveReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ByteOrder.h"

namespace lockvane {
namespace {

// Random access over either a file or bytes in memory. The walk reads a
// handful of small fields per record, moving from the end of the file to
// its start, so file reads go through a window that is filled backwards:
// an archive of thousands of small files costs a few hundred reads instead
// of several per record.
struct Source {
    const CArchiveFile* file = nullptr;
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    static constexpr std::size_t kWindow = 64 * 1024;
    mutable std::vector<uint8_t> window;
    mutable uint64_t windowStart = 0;
    mutable std::size_t windowSize = 0;

    bool Read(uint64_t offset, void* buffer, std::size_t n) const noexcept {
        if (offset > size || n > size - offset) return false;
        if (!file) {
            std::memcpy(buffer, data + offset, n);
            return true;
        }
        if (offset >= windowStart && offset + n <= windowStart + windowSize) {
            std::memcpy(buffer, window.data() + (offset - windowStart), n);
            return true;
        }
        if (n > kWindow / 2) return file->ReadAt(offset, buffer, n);
        // A window that ends with the wanted bytes, so the fields before
        // them (read next) are in it too.
        uint64_t end = offset + n;
        uint64_t start = end > kWindow ? end - kWindow : 0;
        if (window.size() != kWindow) window.assign(kWindow, 0);
        windowSize = 0;
        if (!file->ReadAt(start, window.data(), std::size_t(end - start))) return false;
        windowStart = start;
        windowSize = std::size_t(end - start);
        std::memcpy(buffer, window.data() + (offset - windowStart), n);
        return true;
    }
    bool Read32(uint64_t offset, uint32_t& value) const noexcept {
        uint8_t b[4];
        if (!Read(offset, b, 4)) return false;
        value = LoadLe32(b);
        return true;
    }
};

ArchiveStatus Fail(ArchiveStatus status, std::string& error, std::string text) {
    error = std::move(text);
    return status;
}

ArchiveStatus Walk(const Source& src, uint64_t minStart, ArchiveIndex& index, std::string& error) {
    index = ArchiveIndex{};
    if (minStart > 0 && src.size == minStart) return Fail(ArchiveStatus::NoArchive, error, "no archive is appended");
    if (src.size < minStart + kTrailerSize)
        return Fail(ArchiveStatus::Damaged, error, "the file is too short to hold an archive");

    uint32_t fileCount = 0, storageMode = 0;
    uint64_t pos = src.size - kTrailerSize;
    if (!src.Read32(pos, fileCount) || !src.Read32(pos + 4, storageMode))
        return Fail(ArchiveStatus::IoError, error, "cannot read the archive trailer");
    if (storageMode != kStorageCompressed && storageMode != kStorageStored)
        return Fail(ArchiveStatus::Damaged, error, "the archive trailer is not valid");
    // The smallest record has a one-block token and a one-byte name.
    uint64_t room = pos - minStart;
    if (fileCount > room / (kRecordFixedSize + 8 + 1))
        return Fail(ArchiveStatus::Damaged, error, "the record count does not fit the file");

    index.storageMode = storageMode;
    std::vector<ArchiveEntry> reversed;
    reversed.reserve(fileCount);
    for (uint32_t i = 0; i < fileCount; ++i) {
        const std::string where = "record " + std::to_string(fileCount - i);
        uint32_t nameLength = 0, bodyLength = 0;
        if (pos < minStart + 8 || !src.Read32(pos - 4, nameLength))
            return Fail(ArchiveStatus::Damaged, error, where + ": the archive is truncated");
        if (nameLength == 0 || nameLength > kMaxNameLength || nameLength > pos - 8 - minStart)
            return Fail(ArchiveStatus::Damaged, error, where + ": the name length is not valid");
        uint64_t nameOffset = pos - 4 - nameLength;
        uint64_t bodyLengthOffset = nameOffset - 4;
        if (!src.Read32(bodyLengthOffset, bodyLength))
            return Fail(ArchiveStatus::IoError, error, where + ": cannot be read");
        if (bodyLength < 12 + 8 || bodyLength > bodyLengthOffset - minStart)
            return Fail(ArchiveStatus::Damaged, error, where + ": the body length is not valid");
        uint64_t recordOffset = bodyLengthOffset - bodyLength;

        uint32_t kind = 0, tokenLength = 0, padCount = 0;
        if (!src.Read32(recordOffset, kind) || !src.Read32(recordOffset + 4, tokenLength))
            return Fail(ArchiveStatus::IoError, error, where + ": cannot be read");
        if (kind != kRecordKind) return Fail(ArchiveStatus::Damaged, error, where + ": unknown record kind");
        if (tokenLength == 0 || tokenLength % 8 != 0 || tokenLength > 8 * ((kMaxPassphraseLength + 7) / 8) ||
            uint64_t(tokenLength) + 12 > bodyLength)
            return Fail(ArchiveStatus::Damaged, error, where + ": the token length is not valid");
        uint32_t cipherLength = bodyLength - 12 - tokenLength;
        TokenBytes token(tokenLength);
        if (!src.Read(recordOffset + 8, token.data(), tokenLength) ||
            !src.Read32(recordOffset + 8 + tokenLength, padCount))
            return Fail(ArchiveStatus::IoError, error, where + ": cannot be read");
        if (cipherLength % 8 != 0) return Fail(ArchiveStatus::Damaged, error, where + ": the data length is not valid");
        if (padCount > 7 || (cipherLength == 0 && padCount != 0))
            return Fail(ArchiveStatus::Damaged, error, where + ": the padding count is not valid");
        if (i == 0)
            index.token = token;
        else if (token != index.token)
            return Fail(ArchiveStatus::Damaged, error, where + ": the records disagree on the passphrase token");

        ArchiveEntry entry;
        entry.name.resize(nameLength);
        if (!src.Read(nameOffset, entry.name.data(), nameLength))
            return Fail(ArchiveStatus::IoError, error, where + ": cannot be read");
        entry.recordOffset = recordOffset;
        entry.cipherOffset = recordOffset + 12 + tokenLength;
        entry.cipherLength = cipherLength;
        entry.padCount = padCount;
        reversed.push_back(std::move(entry));
        pos = recordOffset;
    }
    index.entries.assign(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
    index.recordsStart = pos;
    return ArchiveStatus::Ok;
}

}  // namespace

CArchiveFile::~CArchiveFile() {
    if (m_nFd >= 0) ::close(m_nFd);
}

bool CArchiveFile::Open(const std::string& path) {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_nFd < 0) return false;
    struct stat st {};
    if (::fstat(m_nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(m_nFd);
        m_nFd = -1;
        errno = EINVAL;
        return false;
    }
    m_nSize = uint64_t(st.st_size);
    return true;
}

bool CArchiveFile::ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(m_nFd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        size -= std::size_t(n);
    }
    return true;
}

ArchiveStatus ReadArchiveIndex(const CArchiveFile& file, uint64_t minRecordsStart, ArchiveIndex& index,
                               std::string& error) {
    Source src;
    src.file = &file;
    src.size = file.Size();
    return Walk(src, minRecordsStart, index, error);
}

ArchiveStatus ReadArchiveIndex(const uint8_t* data, std::size_t size, uint64_t minRecordsStart,
                               ArchiveIndex& index, std::string& error) {
    Source src;
    src.data = data;
    src.size = size;
    return Walk(src, minRecordsStart, index, error);
}

ArchiveStatus DecryptEntry(const CArchiveFile& file, const ArchiveEntry& entry, const CipherKey& key,
                           const DataSink& sink) {
    constexpr std::size_t kPiece = 256 * 1024;  // a multiple of the block size
    std::vector<uint8_t> in(kPiece), out(kPiece);
    uint8_t iv[8];
    std::memcpy(iv, kArchiveIv, sizeof iv);
    uint64_t remaining = entry.cipherLength;
    uint64_t offset = entry.cipherOffset;
    uint64_t dataLeft = entry.DataLength();
    ArchiveStatus status = ArchiveStatus::Ok;
    while (remaining > 0) {
        std::size_t n = std::size_t(remaining < kPiece ? remaining : kPiece);
        if (!file.ReadAt(offset, in.data(), n)) {
            status = ArchiveStatus::IoError;
            break;
        }
        CbcDecrypt(in.data(), out.data(), int32_t(n), key, iv);
        std::size_t give = std::size_t(dataLeft < n ? dataLeft : n);
        if (give > 0 && !sink(out.data(), give)) {
            status = ArchiveStatus::Cancelled;
            break;
        }
        dataLeft -= give;
        remaining -= n;
        offset += n;
    }
    SecureWipe(out.data(), out.size());
    SecureWipe(iv, sizeof iv);
    return status;
}

}  // namespace lockvane
