// Sealing what the walk finds: each file's record is built, its messages
// told and the record appended strictly in walk order, so the archive, the
// messages and their order are the same however the records are built. With
// workers, records are built ahead on worker threads while the calling
// thread alone talks to the host and writes the archive; with none (one
// thread asked for, or no thread could be started) each record is built on
// the calling thread straight into the archive when its turn comes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveOutput.h"
#include "archive/FolderWalk.h"
#include "archive/Progress.h"
#include "archive/RecordBuffer.h"
#include "archive/RecordWriter.h"
#include "format/ArchiveFormat.h"
#include "platform/MessageHost.h"

namespace lockvane {

// A worker takes up to kMaxHeldRecords files of at most kHeldRecordMax
// bytes each (kHeldBatchBytes together) from the front of the queue and
// builds them together: their data streams are held in memory and then
// encrypted side by side, several CBC chains at once. A stream that grows
// past kHeldRecordMax is encrypted as it comes instead. So each worker
// holds at most kMaxHeldRecords * kHeldRecordMax bytes of data at once.
inline constexpr std::size_t kHeldRecordMax = 1u << 20;
inline constexpr std::size_t kMaxHeldRecords = 8;
inline constexpr uint64_t kHeldBatchBytes = 2u << 20;

// The number of threads that build records: LOCKVANE_THREADS when set (1
// means none beside the calling thread), otherwise the hardware's thread
// count, at least 2.
int RecordThreadCount();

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

// One file's sealed bytes, built on a worker into a record buffer: what
// every archive format's task shares. The results are read only after the
// pool says the task is done.
class CSealTask {
public:
    CSealTask(CMemoryBudget& budget, std::string spillFolder) : record(budget, std::move(spillFolder)) {}
    virtual ~CSealTask() = default;
    CSealTask(const CSealTask&) = delete;
    CSealTask& operator=(const CSealTask&) = delete;

    virtual void Run() = 0;
    // The file's size as listed: decides whether it may be built with others.
    virtual uint64_t Size() const noexcept = 0;
    // Tasks that gain from being built side by side with their neighbours.
    virtual bool Batchable() const noexcept { return false; }
    // A task that keeps every core busy by itself (a large file compressed
    // on zstd's own threads) is passed over for the tasks after it until
    // its file is next in the archive: built ahead of its turn it would have
    // to wait in a file beside the archive, written and copied once more.
    // A worker with nothing else to do still takes it.
    virtual bool WaitsForItsTurn() const noexcept { return false; }
    // Builds `tasks` (this one first, all of this kind) together; by
    // default one after the other.
    virtual void RunWith(CSealTask* const* tasks, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) tasks[i]->Run();
    }

    std::vector<CapturedMessage> messages;
    // The sealed bytes; whole only when Built. Streamable while the task runs.
    CRecordBuffer record;
    RecordBuild result = RecordBuild::Failed;
    bool bDone = false;  // guarded by the pool's mutex
    bool bTurn = false;  // guarded by the pool's mutex: its file is next

protected:
    CCapturingHost m_host{messages};
};

// One file's classic record.
struct RecordTaskInput {
    const CArchiveKey* key = nullptr;
    bool compress = false;
    std::string sourcePath;
    std::string archiveName;
    std::string stagingPath;
    uint64_t size = 0;  // as listed; decides whether it may be built with others
    bool followLink = true;
    CCancelCheck* cancel = nullptr;
};

class CRecordTask final : public CSealTask {
public:
    CRecordTask(RecordTaskInput input, CMemoryBudget& budget, std::string spillFolder);
    void Run() override;
    uint64_t Size() const noexcept override { return m_input.size; }
    bool Batchable() const noexcept override { return m_input.size <= kHeldRecordMax; }
    // Builds these records with their data streams held back, then
    // encrypts the held streams together and completes the records.
    void RunWith(CSealTask* const* tasks, std::size_t count) override;

private:
    RecordBuild Build(PendingRecord* pending);

    RecordTaskInput m_input;
};

// Worker threads taking tasks first come, first served. Destroying the pool
// drops the tasks not yet started and waits for the running ones.
class CRecordWorkers {
public:
    // Starts up to `threads` workers; fewer when the system refuses more
    // (Count() may then be 0).
    explicit CRecordWorkers(int threads);
    ~CRecordWorkers();
    CRecordWorkers(const CRecordWorkers&) = delete;
    CRecordWorkers& operator=(const CRecordWorkers&) = delete;

    std::size_t Count() const noexcept { return m_threads.size(); }
    void Submit(std::shared_ptr<CSealTask> task);
    // Drops the tasks that no worker has started yet.
    void DropQueued();
    void Wait(const CSealTask& task);
    bool IsDone(const CSealTask& task);
    // `task`'s file is next in the archive: one that waits for its turn
    // is no longer passed over.
    void GiveTurn(CSealTask& task);

private:
    void Work();
    // The queued task a worker starts next (end() if none).
    std::deque<std::shared_ptr<CSealTask>>::iterator FirstStartable();

    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDone;
    std::deque<std::shared_ptr<CSealTask>> m_queue;
    bool m_bStop = false;
    std::vector<std::thread> m_threads;
};

// How sealing the walk's files ended.
enum class SealStop {
    None,          // every file was visited
    Cancelled,     // the user stopped the run
    ListedFailed,  // a listed entry was missing or a listed file failed
    OutputFailed,  // the archive (or a record waiting for its turn) could not be written
};

// What an archive format does with the walk's entries; the pipeline keeps
// the order, the messages, the bounds and the stops, the same for every
// format. Called on the pipeline's (the calling) thread only.
class CEntrySealer {
public:
    virtual ~CEntrySealer() = default;
    // A task that seals `file` on a worker, or null to seal it in its turn
    // on the calling thread.
    virtual std::shared_ptr<CSealTask> NewTask(const WalkedFile& file, CMemoryBudget& budget,
                                               CCancelCheck& cancel) = 0;
    // A task that was built on a guess that no longer holds (format 2's
    // file number, once a file before it was left out): thrown away and
    // the file sealed again in its turn.
    virtual bool Stale(const CSealTask&) const { return false; }
    // The message that tells why `file`'s name cannot be stored; "" when it can.
    virtual std::string UnstorableText(const WalkedFile& file) const = 0;
    // Seals `file` on this thread straight into `archive`'s end. Whatever
    // is not Built is cut back off by the caller.
    virtual RecordBuild SealInline(CMessageHost& host, const WalkedFile& file, CArchiveOutput& archive,
                                   CCancelCheck& cancel) = 0;
    // `file` is in the archive: built by `task` (done), or by SealInline
    // when `task` is null.
    virtual void Committed(const WalkedFile& /*file*/, const CSealTask* /*task*/) {}
    // `file` was left out; `task` is the one it had, if any.
    virtual void LeftOut(const WalkedFile& /*file*/, const CSealTask* /*task*/) {}
    // An entry without data (a folder or a link) in its turn.
    virtual void CommitBare(const WalkedFile& /*file*/) {}
};

struct SealSettings {
    const CArchiveKey* key = nullptr;
    bool compress = false;
    // A private folder where a file-based compression component may stage
    // its links; records too large to wait in memory go to unnamed files in
    // `spillFolder` (the archive's own folder).
    std::string stagingFolder;
    std::string spillFolder;
    int threads = 1;  // record-building threads; 1 builds on the calling thread
};

// The classic format's records.
class CClassicSealer final : public CEntrySealer {
public:
    explicit CClassicSealer(const SealSettings& settings) : m_settings(settings) {}
    std::shared_ptr<CSealTask> NewTask(const WalkedFile& file, CMemoryBudget& budget, CCancelCheck& cancel) override;
    std::string UnstorableText(const WalkedFile& file) const override;
    RecordBuild SealInline(CMessageHost& host, const WalkedFile& file, CArchiveOutput& archive,
                           CCancelCheck& cancel) override;

private:
    std::string NextStagingPath(const std::string& sourcePath);

    SealSettings m_settings;
    uint64_t m_nSequence = 0;
};

// The sealing visitor: every per-file rule of a run lives here, once.
//
// Memory: the record bytes held back are bounded by kRecordMemoryBudget
// (larger records go to unnamed files in the archive's folder); the entries
// ahead of the commit point by kMaxEntriesAhead and their file sizes by
// kMaxBytesAhead, which also bounds those files; the data of small records
// held for encrypting together by kMaxHeldRecords * kHeldRecordMax per worker.
class CRecordPipeline final : public CItemVisitor {
public:
    // `threads` as in SealSettings; the sealer says where each file goes.
    CRecordPipeline(CMessageHost& host, CArchiveOutput& archive, CEntrySealer& sealer, int threads,
                    CProgressObserver* progress, const JobProgress& totals);
    ~CRecordPipeline() override;
    CRecordPipeline(const CRecordPipeline&) = delete;
    CRecordPipeline& operator=(const CRecordPipeline&) = delete;

    void VisitFile(const WalkedFile& file) override;
    void VisitMessage(const std::string& text, const std::string& caption, MessageIcon icon, bool stop) override;
    void VisitNotice(const std::string& text) override;
    bool Stopped() const override { return m_stop != SealStop::None; }

    // Commits everything still ahead; then the results below are final.
    void Drain();
    SealStop Stop() const noexcept { return m_stop; }
    uint32_t RecordsWritten() const noexcept { return m_nRecords; }
    // Files inside listed folders that could not be sealed (each was told).
    uint32_t FilesLeftOut() const noexcept { return m_nLeftOut; }

private:
    static constexpr std::size_t kMaxEntriesAhead = 4096;
    static constexpr uint64_t kMaxBytesAhead = 256ULL << 20;

    enum class EntryKind { File, Message, Notice, Stop };
    struct Entry {
        EntryKind kind = EntryKind::File;
        WalkedFile file;
        std::shared_ptr<CSealTask> task;  // null: built when its turn comes
        CapturedMessage message;
        bool bTurnGiven = false;
    };

    void Push(Entry&& e);
    bool CommitHead(bool wait);
    void GiveHeadItsTurn();
    void Commit(Entry& e, bool stream);
    RecordBuild SealInline(const WalkedFile& file);
    RecordBuild SealFromTask(Entry& e, bool stream);
    void StopRun(SealStop stop);
    void ReportStreamed(const WalkedFile& file, uint64_t recordBytes);

    CMessageHost& m_host;
    CArchiveOutput& m_archive;
    CEntrySealer& m_sealer;
    CProgressObserver* m_pProgress;
    CCancelCheck m_cancel;
    JobProgress m_progress;
    CMemoryBudget m_budget{kRecordMemoryBudget};
    std::unique_ptr<CRecordWorkers> m_pWorkers;  // null: records are built inline
    std::deque<Entry> m_entries;
    uint64_t m_nBytesAhead = 0;
    uint64_t m_nLastReported = 0;
    uint32_t m_nRecords = 0;
    uint32_t m_nLeftOut = 0;
    SealStop m_stop = SealStop::None;
};

}  // namespace lockvane
