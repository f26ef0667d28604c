// Record buffers, record tasks and the worker pool of the parallel pipeline.
#include "archive/RecordPipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {

// An unnamed file in `folder`, or a named one removed at once where the
// file system has no unnamed files.
int OpenSpillFile(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/.lockvane-record-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

int RecordThreadCount() {
    if (const char* env = std::getenv("LOCKVANE_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n >= 1) return int(std::min(n, 64L));
    }
    unsigned hw = std::thread::hardware_concurrency();
    return int(std::max(2u, std::min(hw, 64u)));
}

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
        std::size_t grown = std::max(need, std::max<std::size_t>(2 * m_mem.capacity(), 16 * 1024));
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
        if (::pwrite(fd, bytes.data(), bytes.size(), start + off_t(offset)) != ssize_t(bytes.size())) {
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
        ssize_t n = ::copy_file_range(m_nSpillFd, &from, fd, nullptr, left, 0);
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
        ssize_t n = ::pread(m_nSpillFd, buffer.data(), std::min<uint64_t>(left, buffer.size()), from);
        if (n < 0 && errno == EINTR) continue;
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

CRecordTask::CRecordTask(const CArchiveKey& key, bool compress, std::string sourcePath, std::string archiveName,
                         std::string stagingPath, uint64_t size, CMemoryBudget& budget, std::string spillFolder)
    : record(std::make_unique<CRecordBuffer>(budget, std::move(spillFolder))),
      m_key(key),
      m_bCompress(compress),
      m_strSourcePath(std::move(sourcePath)),
      m_strArchiveName(std::move(archiveName)),
      m_strStagingPath(std::move(stagingPath)),
      m_nSize(size) {}

void CRecordTask::Run() { Build(nullptr); }

void CRecordTask::Build(CHeldRecord* held) {
    bBuilt = BuildFileRecord(m_host, m_key, m_bCompress, m_strSourcePath, m_strArchiveName, m_strStagingPath,
                             *record, held);
}

void CRecordTask::RunTogether(CRecordTask* const* tasks, std::size_t count) {
    // A held record points at its task's buffer and host, which stay put
    // until it is completed below.
    std::vector<std::unique_ptr<CHeldRecord>> held;
    std::vector<CHeldRecord*> pointers;
    for (std::size_t i = 0; i < count; ++i) {
        held.push_back(std::make_unique<CHeldRecord>(kHeldRecordMax));
        pointers.push_back(held.back().get());
        tasks[i]->Build(pointers.back());
    }
    std::unique_ptr<bool[]> completed(new bool[count]);
    CompleteHeldRecords(pointers.data(), count, completed.get());
    for (std::size_t i = 0; i < count; ++i)
        if (!completed[i]) tasks[i]->bBuilt = false;
}

CRecordWorkers::CRecordWorkers(int threads) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
}

CRecordWorkers::~CRecordWorkers() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
        m_queue.clear();
    }
    m_cvWork.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void CRecordWorkers::Submit(std::shared_ptr<CRecordTask> task) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_cvWork.notify_one();
}

void CRecordWorkers::DropQueued() {
    std::lock_guard lock(m_mutex);
    m_queue.clear();
}

void CRecordWorkers::Wait(const CRecordTask& task) {
    std::unique_lock lock(m_mutex);
    m_cvDone.wait(lock, [&] { return task.bDone; });
}

bool CRecordWorkers::IsDone(const CRecordTask& task) {
    std::lock_guard lock(m_mutex);
    return task.bDone;
}

void CRecordWorkers::Work() {
    for (;;) {
        std::vector<std::shared_ptr<CRecordTask>> batch;
        {
            std::unique_lock lock(m_mutex);
            m_cvWork.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
            if (m_bStop) return;
            // Small files next to each other in the queue are built
            // together, so that their encryption chains share the CPU.
            uint64_t bytes = 0;
            do {
                bytes += m_queue.front()->Size();
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            } while (batch.front()->Size() <= kHeldRecordMax && batch.size() < kMaxHeldRecords &&
                     !m_queue.empty() && m_queue.front()->Size() <= kHeldRecordMax &&
                     bytes + m_queue.front()->Size() <= kHeldBatchBytes);
        }
        if (batch.size() == 1) {
            batch.front()->Run();
        } else {
            std::vector<CRecordTask*> tasks;
            for (const auto& task : batch) tasks.push_back(task.get());
            CRecordTask::RunTogether(tasks.data(), tasks.size());
        }
        for (const auto& task : batch) task->record->Close();
        {
            std::lock_guard lock(m_mutex);
            for (const auto& task : batch) task->bDone = true;
        }
        m_cvDone.notify_all();
    }
}

}  // namespace lockvane
