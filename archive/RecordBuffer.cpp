// Record buffers: memory within the run's budget, spill files, streaming.
#include "archive/RecordBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/FileUtil.h"
#include "platform/Io.h"

namespace lockvane {
namespace {

// An unnamed file in `folder`, or a named one removed at once where the
// file system has no unnamed files.
int OpenSpillFile(const std::string& folder) {
    int fd = io::Open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/.lockvane-record-XXXXXX";
    fd = io::Mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) io::Unlink(name.c_str());
    return fd;
}

}  // namespace

bool CMemoryBudget::TryTake(int64_t bytes) noexcept {
    int64_t left = m_nLeft.load();
    while (left >= bytes) {
        if (m_nLeft.compare_exchange_weak(left, left - bytes)) return true;
    }
    return false;
}

CRecordBuffer::CRecordBuffer(CMemoryBudget& budget, std::string spillFolder)
    : m_budget(budget), m_strSpillFolder(std::move(spillFolder)) {}

CRecordBuffer::~CRecordBuffer() {
    // Plaintext never lands here (only ciphertext and the token), but the
    // budget must come back.
    m_budget.Give(m_nReserved);
    if (m_nSpillFd >= 0) ::close(m_nSpillFd);
}

bool CRecordBuffer::Append(const uint8_t* data, std::size_t size) {
    std::unique_lock lock(m_mutex);
    m_nAppended += size;
    if (m_bStreaming) {
        if (m_nQueued >= kStreamQueueMax) {
            m_bWorkerWaiting = true;
            m_cv.wait(lock, [&] { return m_nStreamError != 0 || m_nQueued < kStreamQueueMax; });
            m_bWorkerWaiting = false;
        }
        if (m_nStreamError != 0) {
            errno = m_nStreamError;
            return false;
        }
        std::vector<uint8_t> piece;
        if (!m_spare.empty()) {
            piece = std::move(m_spare.back());
            m_spare.pop_back();
        }
        piece.assign(data, data + size);
        m_nQueued += size;
        m_pieces.push_back(std::move(piece));
        if (m_bWriterWaiting) m_cv.notify_all();
        return true;
    }
    if (m_nSpillFd >= 0) return Spill(data, size);
    const std::size_t need = m_mem.size() + size;
    if (need > m_mem.capacity()) {
        std::size_t grown = std::max(need, 2 * m_mem.capacity());
        grown = std::min(grown, std::max(need, kRecordMemoryMax));
        const int64_t extra = int64_t(grown) - m_nReserved;
        if (m_mem.empty()) {
            // The head always stays in memory, so a Patch never meets the
            // spill file; it is a few dozen bytes over the budget at most.
            m_budget.Take(extra);
        } else if (need > kRecordMemoryMax || !m_budget.TryTake(extra)) {
            return Spill(data, size);
        }
        m_nReserved += extra;
        m_mem.reserve(grown);
    }
    m_mem.insert(m_mem.end(), data, data + size);
    return true;
}

bool CRecordBuffer::Spill(const uint8_t* data, std::size_t size) {
    if (m_nSpillFd < 0) {
        m_nSpillFd = OpenSpillFile(m_strSpillFolder);
        if (m_nSpillFd < 0) return false;
    }
    if (!WriteFd(m_nSpillFd, data, size)) return false;
    m_nSpillSize += size;
    return true;
}

bool CRecordBuffer::Patch(uint64_t offset, const uint8_t* data, std::size_t size) {
    std::lock_guard lock(m_mutex);
    if (offset + size > (m_bStreaming ? m_nAppended : m_mem.size())) {
        errno = EINVAL;
        return false;
    }
    if (m_bStreaming) {
        // The head may be on its way to the archive: patched there at the end.
        m_patches.emplace_back(offset, std::vector<uint8_t>(data, data + size));
        return true;
    }
    std::memcpy(m_mem.data() + offset, data, size);
    return true;
}

void CRecordBuffer::Close() {
    std::lock_guard lock(m_mutex);
    // What waits for its turn is charged as it is kept, not as it grew: a
    // small file's record must not hold the room of a large one.
    if (!m_bStreaming && m_mem.capacity() - m_mem.size() > kShrinkSlack) {
        m_mem.shrink_to_fit();
        const int64_t kept = int64_t(m_mem.capacity());
        m_budget.Give(m_nReserved - kept);
        m_nReserved = kept;
    }
    m_bClosed = true;
    m_cv.notify_all();
}

bool CRecordBuffer::StreamTo(int fd, off_t start, const std::function<void(uint64_t)>& written) {
    {
        std::lock_guard lock(m_mutex);
        m_bStreaming = true;
    }
    // What was built so far stays as it is from here on.
    bool ok = CopyTo(fd);
    int error = ok ? 0 : errno;
    uint64_t done = m_mem.size() + m_nSpillSize;
    if (ok) written(done);
    std::unique_lock lock(m_mutex);
    while (ok) {
        if (m_pieces.empty() && !m_bClosed) {
            m_bWriterWaiting = true;
            m_cv.wait(lock, [&] { return !m_pieces.empty() || m_bClosed; });
            m_bWriterWaiting = false;
        }
        if (m_pieces.empty()) break;
        std::vector<uint8_t> piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        lock.unlock();
        ok = WriteFd(fd, piece.data(), piece.size());
        if (!ok) error = errno;
        done += piece.size();
        if (ok) written(done);
        lock.lock();
        m_nQueued -= piece.size();
        if (m_spare.size() < 4) m_spare.push_back(std::move(piece));
        if (m_bWorkerWaiting) m_cv.notify_all();
    }
    if (!ok) {
        // The worker stops at its next piece, with this error.
        m_nStreamError = error != 0 ? error : EIO;
        m_pieces.clear();
        m_nQueued = 0;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_bClosed; });
        errno = m_nStreamError;
        return false;
    }
    for (const auto& [offset, bytes] : m_patches) {
        if (io::Pwrite(fd, bytes.data(), bytes.size(), start + off_t(offset)) != ssize_t(bytes.size())) {
            if (errno == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

bool CRecordBuffer::CopyTo(int fd) const {
    if (!WriteFd(fd, m_mem.data(), m_mem.size())) return false;
    if (m_nSpillFd < 0) return true;
    loff_t from = 0;
    uint64_t left = m_nSpillSize;
    bool kernelCopy = true;
    while (left > 0 && kernelCopy) {
        ssize_t n = io::CopyFileRange(m_nSpillFd, &from, fd, nullptr, left);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            left -= uint64_t(n);
            continue;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
        kernelCopy = false;  // across file systems on an old kernel: copy by hand
    }
    std::vector<uint8_t> buffer(left > 0 ? 1 << 20 : 0);
    while (left > 0) {
        ssize_t n = PreadFd(m_nSpillFd, buffer.data(), std::min<uint64_t>(left, buffer.size()), uint64_t(from));
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        if (!WriteFd(fd, buffer.data(), std::size_t(n))) return false;
        from += n;
        left -= uint64_t(n);
    }
    return true;
}

}  // namespace lockvane
