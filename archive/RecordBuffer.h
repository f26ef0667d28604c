// One record's bytes while it waits for its turn in the archive: in memory
// within a budget shared by the whole run, larger ones in an unnamed file
// beside the archive, or streamed into the archive as they are built when
// the record is next in line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "archive/ArchiveOutput.h"

namespace lockvane {

// Bytes of finished-but-not-yet-appended records that may sit in memory at
// once, over all records; one record keeps at most kRecordMemoryMax of them.
inline constexpr int64_t kRecordMemoryBudget = 64LL << 20;
inline constexpr std::size_t kRecordMemoryMax = 4u << 20;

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
class CRecordBuffer final : public CRecordOutput {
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
    // Unused room above this is given back when the record is finished.
    static constexpr std::size_t kShrinkSlack = 1024;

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

}  // namespace lockvane
