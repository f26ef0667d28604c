// The working archive's writer.
#include "archive/ArchiveOutput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "format/RecordLayout.h"
#include "platform/Io.h"

namespace lockvane {

bool CArchiveOutput::Open(const std::string& path) {
    CFd fd(io::Open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.Valid()) return false;
    off_t end = ::lseek(fd.Get(), 0, SEEK_END);
    if (end < 0) return false;
    m_fd = std::move(fd);
    m_nEnd = m_nRecordStart = m_nWriteBackFrom = end;
    return true;
}

bool CArchiveOutput::Append(const uint8_t* data, std::size_t size) {
    if (!WriteFd(m_fd.Get(), data, size)) return false;
    Appended(size);
    return true;
}

bool CArchiveOutput::Patch(uint64_t offset, const uint8_t* data, std::size_t size) {
    const off_t at = m_nRecordStart + off_t(offset);
    if (at + off_t(size) > m_nEnd) {
        errno = EINVAL;
        return false;
    }
    ssize_t n;
    do {
        n = io::Pwrite(m_fd.Get(), data, size, at);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(size)) return true;
    if (n >= 0) errno = EIO;
    return false;
}

void CArchiveOutput::Appended(uint64_t size) {
    m_nEnd += off_t(size);
    StartWriteBack();
}

bool CArchiveOutput::CutBack(off_t start) {
    if (io::Ftruncate(m_fd.Get(), start) != 0) return false;
    if (::lseek(m_fd.Get(), start, SEEK_SET) < 0) return false;
    m_nEnd = start;
    if (m_nWriteBackFrom > start) m_nWriteBackFrom = start;
    return true;
}

bool CArchiveOutput::AppendTrailer(uint32_t recordCount, bool compress) {
    const auto trailer = EncodeTrailer(recordCount, compress);
    const off_t start = m_nEnd;
    if (Append(trailer.data(), trailer.size())) return true;
    const int error = errno;
    if (!CutBack(start)) {
        // Reported by the caller either way.
    }
    errno = error;
    return false;
}

// The archive is synced before it is put in place; starting the disk writes
// as the archive grows leaves that sync little to wait for.
void CArchiveOutput::StartWriteBack() {
    constexpr off_t kWriteBackStep = 8 << 20;
    if (m_nEnd - m_nWriteBackFrom < kWriteBackStep) return;
    if (::sync_file_range(m_fd.Get(), m_nWriteBackFrom, m_nEnd - m_nWriteBackFrom, SYNC_FILE_RANGE_WRITE) != 0) {
        // Only a hint: the sync before placing the archive still waits for
        // every byte.
    }
    m_nWriteBackFrom = m_nEnd;
}

std::string ArchiveWriteFailureText(int error, const std::string& sourcePath) {
    return "Unable to write to the archive (" + std::string(std::strerror(error)) + ") while encrypting : " +
           sourcePath;
}

}  // namespace lockvane
