// The pieces of the parallel record pipeline: a record buffer that keeps
// small records in memory (within a shared budget) and spills large ones to
// an unnamed file beside the archive, a task that builds one file's record
// into such a buffer with its messages held back, and the worker threads.
// The calling thread alone talks to the host and writes the archive, in
// list and walk order; item processing drives that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "format/ArchiveFormat.h"
#include "archive/RecordWriter.h"
#include "platform/MessageHost.h"

namespace lockvane {

// Bytes of finished-but-not-yet-appended records that may sit in memory at
// once, over all tasks; one record keeps at most kRecordMemoryMax of them.
inline constexpr int64_t kRecordMemoryBudget = 64LL << 20;
inline constexpr std::size_t kRecordMemoryMax = 4u << 20;

// A worker takes up to kMaxHeldRecords files of at most kHeldRecordMax
// bytes each (kHeldBatchBytes together) from the front of the queue and
// builds them together: their data streams are held in memory and then
// encrypted side by side, several CBC chains at once. A stream that grows
// past kHeldRecordMax is encrypted as it comes instead. So each worker
// holds at most kMaxHeldRecords * kHeldRecordMax bytes of data at once.
inline constexpr std::size_t kHeldRecordMax = 1u << 20;
inline constexpr std::size_t kMaxHeldRecords = 8;
inline constexpr uint64_t kHeldBatchBytes = 2u << 20;

// The number of worker threads for this machine: LOCKVANE_THREADS when set
// (1 means the one-file-at-a-time path with no workers), otherwise the
// hardware's thread count, at least 2.
int RecordThreadCount();

class CMemoryBudget {
public:
    explicit CMemoryBudget(int64_t bytes) : m_nLeft(bytes) {}
    bool TryTake(int64_t bytes) noexcept;
    void Take(int64_t bytes) noexcept { m_nLeft.fetch_sub(bytes); }
    void Give(int64_t bytes) noexcept { m_nLeft.fetch_add(bytes); }
private:
    std::atomic<int64_t> m_nLeft;
};

// One record's bytes: in memory while the budget allows, then in an unnamed
// file in `spillFolder` (gone with its descriptor). The record's head, the
// only part ever patched, always stays in memory.
//
// When the calling thread has to wait for a record to be finished before it
// can go on (the record is next in the archive), it streams it instead:
// StreamTo writes what the buffer holds and then each piece as the worker
// appends it, so a large file's record is written to the archive while it
// is being encrypted, never to a spill file and copied afterwards.
class CRecordBuffer : public CRecordOutput {
public:
    CRecordBuffer(CMemoryBudget& budget, std::string spillFolder);
    ~CRecordBuffer() override;
    CRecordBuffer(const CRecordBuffer&) = delete;
    CRecordBuffer& operator=(const CRecordBuffer&) = delete;

    bool Append(const uint8_t* data, std::size_t size) override;
    bool Patch(uint64_t offset, const uint8_t* data, std::size_t size) override;
    // The record's size once the worker is done with it.
    uint64_t Size() const noexcept { return m_mem.size() + m_nSpillSize; }
    // The worker is done with the buffer (the record is whole or failed).
    void Close();
    // Writes the finished record at `fd`'s current offset (copy_file_range
    // for the spilled part). False with errno set on failure.
    [[nodiscard]] bool CopyTo(int fd) const;
    // Writes the record at `fd`'s current offset, which is `start`, as it
    // is built, until the worker closes the buffer; `written` is told the
    // bytes written so far from time to time. After a write failure the
    // worker's next Append fails with the same error. False with errno set
    // when a write failed (the worker's own failures are not seen here).
    [[nodiscard]] bool StreamTo(int fd, off_t start, const std::function<void(uint64_t)>& written);

    // At most this many bytes of a streamed record wait for the writer.
    static constexpr std::size_t kStreamQueueMax = 8u << 20;

private:
    bool Spill(const uint8_t* data, std::size_t size);

    CMemoryBudget& m_budget;
    std::string m_strSpillFolder;
    std::vector<uint8_t> m_mem;
    int64_t m_nReserved = 0;
    int m_nSpillFd = -1;
    uint64_t m_nSpillSize = 0;

    // Streaming, guarded by m_mutex. Once m_bStreaming is set the worker
    // leaves m_mem and the spill file alone: its pieces go to m_pieces, and
    // patches (to bytes that may already be written) to m_patches.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStreaming = false;
    bool m_bClosed = false;
    bool m_bWriterWaiting = false;  // each side wakes the other only when it waits
    bool m_bWorkerWaiting = false;
    int m_nStreamError = 0;
    std::deque<std::vector<uint8_t>> m_pieces;
    std::vector<std::vector<uint8_t>> m_spare;
    std::size_t m_nQueued = 0;
    uint64_t m_nAppended = 0;  // all the bytes the worker has appended
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> m_patches;
};

struct CapturedMessage {
    std::string text;
    std::string caption;
    MessageIcon icon = MessageIcon::None;
};

// Keeps a task's messages for the calling thread to show in their turn.
class CCapturingHost : public CMessageHost {
public:
    explicit CCapturingHost(std::vector<CapturedMessage>& out) : m_out(out) {}
    void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
        m_out.push_back({text, caption, icon});
    }
private:
    std::vector<CapturedMessage>& m_out;
};

// One file's record, built on a worker. The results are read only after
// the pool says the task is done. `size` is the file's size when it was
// listed, which decides whether it may be built together with others.
class CRecordTask {
public:
    CRecordTask(const CArchiveKey& key, bool compress, std::string sourcePath, std::string archiveName,
                std::string stagingPath, uint64_t size, CMemoryBudget& budget, std::string spillFolder);
    CRecordTask(const CRecordTask&) = delete;
    CRecordTask& operator=(const CRecordTask&) = delete;
    void Run();
    // Builds these records with their data streams held back, then
    // encrypts the held streams together and completes the records.
    static void RunTogether(CRecordTask* const* tasks, std::size_t count);
    uint64_t Size() const noexcept { return m_nSize; }

    std::vector<CapturedMessage> messages;
    // The record; whole only when bBuilt. Streamable while the task runs.
    std::unique_ptr<CRecordBuffer> record;
    bool bBuilt = false;
    bool bDone = false;  // guarded by the pool's mutex

private:
    void Build(CHeldRecord* held);

    CCapturingHost m_host{messages};
    const CArchiveKey& m_key;
    bool m_bCompress;
    std::string m_strSourcePath;
    std::string m_strArchiveName;
    std::string m_strStagingPath;
    uint64_t m_nSize;
};

// Worker threads taking tasks first come, first served. Destroying the pool
// drops the tasks not yet started and waits for the running ones.
class CRecordWorkers {
public:
    explicit CRecordWorkers(int threads);
    ~CRecordWorkers();
    CRecordWorkers(const CRecordWorkers&) = delete;
    CRecordWorkers& operator=(const CRecordWorkers&) = delete;

    void Submit(std::shared_ptr<CRecordTask> task);
    // Drops the tasks that no worker has started yet.
    void DropQueued();
    void Wait(const CRecordTask& task);
    bool IsDone(const CRecordTask& task);

private:
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDone;
    std::deque<std::shared_ptr<CRecordTask>> m_queue;
    bool m_bStop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace lockvane
