// Record tasks, the worker pool, and the sealing visitor.
#include "archive/RecordPipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "format/ArchiveFormat.h"
#include "platform/Text.h"
#include "platform/ThreadStart.h"

namespace lockvane {

int RecordThreadCount() {
    if (const char* env = std::getenv("LOCKVANE_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n >= 1) return int(std::min(n, 64L));
    }
    unsigned hw = std::thread::hardware_concurrency();
    return int(std::max(2u, std::min(hw, 64u)));
}

CRecordTask::CRecordTask(RecordTaskInput input, CMemoryBudget& budget, std::string spillFolder)
    : CSealTask(budget, std::move(spillFolder)), m_input(std::move(input)) {}

void CRecordTask::Run() { result = Build(nullptr); }

RecordBuild CRecordTask::Build(PendingRecord* pending) {
    return BuildFileRecord(m_host, *m_input.key, m_input.compress, m_input.sourcePath, m_input.archiveName,
                           m_input.stagingPath, record, pending, m_input.followLink, m_input.cancel);
}

void CRecordTask::RunWith(CSealTask* const* others, std::size_t count) {
    // The pool batches tasks of one run, and so of one kind.
    std::vector<CRecordTask*> tasks;
    for (std::size_t i = 0; i < count; ++i) tasks.push_back(static_cast<CRecordTask*>(others[i]));
    std::vector<std::unique_ptr<PendingRecord>> pending;
    std::vector<HeldRecordJob> jobs;
    std::vector<CRecordTask*> held;
    for (CRecordTask* task : tasks) {
        auto record = std::make_unique<PendingRecord>(kHeldRecordMax);
        task->result = task->Build(record.get());
        if (task->result != RecordBuild::Held) continue;
        jobs.push_back({record.get(), &task->record, &task->m_host, task->m_input.sourcePath});
        held.push_back(task);
        pending.push_back(std::move(record));
    }
    if (jobs.empty()) return;
    // Every task of a run shares the run's one key.
    CompleteHeldRecords(tasks[0]->m_input.key->key, jobs.data(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
        held[i]->result = jobs[i].completed ? RecordBuild::Built : RecordBuild::OutputFailed;
}

std::shared_ptr<CSealTask> CClassicSealer::NewTask(const WalkedFile& file, CMemoryBudget& budget,
                                                   CCancelCheck& cancel) {
    RecordTaskInput input{m_settings.key, m_settings.compress, file.path, file.archiveName,
                          NextStagingPath(file.path), file.size, file.followLink, &cancel};
    return std::make_shared<CRecordTask>(std::move(input), budget, m_settings.spillFolder);
}

std::string CClassicSealer::UnstorableText(const WalkedFile& file) const {
    // A '\' in a Linux name is a folder separator in the archive; one that
    // would make an empty or ".." part gives a name the archive refuses,
    // and it would refuse every other file with it.
    return IsStorableArchiveName(file.archiveName) ? std::string() : kUnstorableNameText + file.path;
}

RecordBuild CClassicSealer::SealInline(CMessageHost& host, const WalkedFile& file, CArchiveOutput& archive,
                                       CCancelCheck& cancel) {
    archive.BeginRecord();
    return BuildFileRecord(host, *m_settings.key, m_settings.compress, file.path, file.archiveName,
                           NextStagingPath(file.path), archive, nullptr, file.followLink, &cancel);
}

std::string CClassicSealer::NextStagingPath(const std::string& sourcePath) {
    return JoinPath(m_settings.stagingFolder, std::to_string(m_nSequence++) + "." + std::string(BareName(sourcePath)));
}

CRecordWorkers::CRecordWorkers(int threads) {
    for (int i = 0; i < threads; ++i) {
        std::thread t;
        if (!StartThread(t, [this] { Work(); })) break;
        m_threads.push_back(std::move(t));
    }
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

void CRecordWorkers::Submit(std::shared_ptr<CSealTask> task) {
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

void CRecordWorkers::Wait(const CSealTask& task) {
    std::unique_lock lock(m_mutex);
    m_cvDone.wait(lock, [&] { return task.bDone; });
}

bool CRecordWorkers::IsDone(const CSealTask& task) {
    std::lock_guard lock(m_mutex);
    return task.bDone;
}

void CRecordWorkers::GiveTurn(CSealTask& task) {
    {
        std::lock_guard lock(m_mutex);
        task.bTurn = true;
    }
    m_cvWork.notify_all();
}

std::deque<std::shared_ptr<CSealTask>>::iterator CRecordWorkers::FirstStartable() {
    const auto next = std::find_if(m_queue.begin(), m_queue.end(),
                                   [](const auto& task) { return task->bTurn || !task->WaitsForItsTurn(); });
    // With nothing else left to do, a worker builds it ahead all the same:
    // a spare core is worth more than the copy it saves.
    return next != m_queue.end() ? next : m_queue.begin();
}

void CRecordWorkers::Work() {
    for (;;) {
        std::vector<std::shared_ptr<CSealTask>> batch;
        {
            std::unique_lock lock(m_mutex);
            auto next = m_queue.end();
            m_cvWork.wait(lock, [&] { return m_bStop || (next = FirstStartable()) != m_queue.end(); });
            if (m_bStop) return;
            // Small files next to each other in the queue are built
            // together, so that their encryption chains share the CPU.
            uint64_t bytes = 0;
            do {
                bytes += (*next)->Size();
                batch.push_back(std::move(*next));
                next = m_queue.erase(next);
            } while (batch.front()->Batchable() && batch.size() < kMaxHeldRecords && next != m_queue.end() &&
                     (*next)->Batchable() && bytes + (*next)->Size() <= kHeldBatchBytes);
        }
        if (batch.size() == 1) {
            batch.front()->Run();
        } else {
            std::vector<CSealTask*> tasks;
            for (const auto& task : batch) tasks.push_back(task.get());
            batch.front()->RunWith(tasks.data(), tasks.size());
        }
        for (const auto& task : batch) task->record.Close();
        {
            std::lock_guard lock(m_mutex);
            for (const auto& task : batch) task->bDone = true;
        }
        m_cvDone.notify_all();
    }
}

CRecordPipeline::CRecordPipeline(CMessageHost& host, CArchiveOutput& archive, CEntrySealer& sealer, int threads,
                                 CProgressObserver* progress, const JobProgress& totals)
    : m_host(host), m_archive(archive), m_sealer(sealer), m_pProgress(progress), m_cancel(progress),
      m_progress(totals) {
    if (threads > 1) {
        m_pWorkers = std::make_unique<CRecordWorkers>(threads);
        // No worker could be started: every record is built in its turn
        // on this thread, with the same bytes.
        if (m_pWorkers->Count() == 0) m_pWorkers.reset();
    }
}

CRecordPipeline::~CRecordPipeline() {
    if (m_pWorkers) m_pWorkers->DropQueued();
}

void CRecordPipeline::VisitFile(const WalkedFile& file) {
    if (Stopped()) return;
    Entry e;
    e.kind = EntryKind::File;
    e.file = file;
    if (m_pWorkers && file.kind == WalkedKind::File && file.regular) {
        e.task = m_sealer.NewTask(file, m_budget, m_cancel);
        if (e.task) m_pWorkers->Submit(e.task);
    }
    m_nBytesAhead += file.size;
    Push(std::move(e));
}

void CRecordPipeline::VisitMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                                   bool stop) {
    if (Stopped()) return;
    Entry e;
    e.kind = stop ? EntryKind::Stop : EntryKind::Message;
    e.message = {text, caption, icon};
    Push(std::move(e));
}

void CRecordPipeline::VisitNotice(const std::string& text) {
    if (Stopped()) return;
    Entry e;
    e.kind = EntryKind::Notice;
    e.message = {text, kEncryptionCaption, MessageIcon::Information};
    Push(std::move(e));
}

void CRecordPipeline::Drain() {
    while (!m_entries.empty()) CommitHead(true);
}

void CRecordPipeline::Push(Entry&& e) {
    m_entries.push_back(std::move(e));
    GiveHeadItsTurn();
    // Whatever is finished at the head goes out now...
    while (!m_entries.empty() && CommitHead(false)) {}
    // ...and the work ahead stays within its bounds.
    while (!m_entries.empty() && (m_entries.size() > kMaxEntriesAhead || m_nBytesAhead > kMaxBytesAhead))
        CommitHead(true);
}

// False when the head is a file still being built and `wait` is off. A head
// still being built when it is waited for is streamed into the archive as
// the worker builds it.
bool CRecordPipeline::CommitHead(bool wait) {
    Entry& head = m_entries.front();
    bool stream = false;
    if (head.task && !m_pWorkers->IsDone(*head.task)) {
        if (!wait) return false;
        stream = true;
    }
    Entry e = std::move(head);
    m_entries.pop_front();
    m_nBytesAhead -= e.file.size;
    Commit(e, stream);
    // Only now: one started while the file before it is still being
    // streamed would be built ahead after all.
    GiveHeadItsTurn();
    return true;
}

void CRecordPipeline::GiveHeadItsTurn() {
    if (m_entries.empty()) return;
    Entry& head = m_entries.front();
    if (!head.task || head.bTurnGiven || !head.task->WaitsForItsTurn()) return;
    head.bTurnGiven = true;
    m_pWorkers->GiveTurn(*head.task);
}

// A stop throws away what was built ahead, messages included.
void CRecordPipeline::StopRun(SealStop stop) {
    m_stop = stop;
    if (m_pWorkers) m_pWorkers->DropQueued();
    m_entries.clear();
    m_nBytesAhead = 0;
}

void CRecordPipeline::Commit(Entry& e, bool stream) {
    switch (e.kind) {
        case EntryKind::Notice: m_host.ShowNotice(e.message.text, e.message.caption); return;
        case EntryKind::Message:
        case EntryKind::Stop:
            m_host.ShowMessage(e.message.text, e.message.caption, e.message.icon);
            if (e.kind == EntryKind::Stop) StopRun(SealStop::ListedFailed);
            return;
        case EntryKind::File: break;
    }
    if (m_cancel.Requested()) {
        StopRun(SealStop::Cancelled);
        return;
    }
    const WalkedFile& file = e.file;
    const std::string unstorable = m_sealer.UnstorableText(file);
    if (file.kind != WalkedKind::File && unstorable.empty()) {
        // A folder or a link: an entry without data.
        m_sealer.CommitBare(file);
        return;
    }
    RecordBuild result = RecordBuild::Failed;
    std::shared_ptr<CSealTask> stale;
    if (!file.regular) {
        m_host.ShowMessage(kUnableToOpenText + file.path, kEncryptionCaption, MessageIcon::Error);
    } else if (!unstorable.empty()) {
        m_host.ShowMessage(unstorable, kEncryptionCaption, MessageIcon::Error);
    } else if (e.task && m_sealer.Stale(*e.task)) {
        // Its messages would be told again by the sealing that replaces it.
        m_pWorkers->Wait(*e.task);
        stale = std::move(e.task);
        result = SealInline(file);
    } else {
        result = e.task ? SealFromTask(e, stream) : SealInline(file);
    }
    switch (result) {
        case RecordBuild::Cancelled: StopRun(SealStop::Cancelled); return;
        case RecordBuild::OutputFailed: StopRun(SealStop::OutputFailed); return;
        case RecordBuild::Built:
            ++m_nRecords;
            m_sealer.Committed(file, e.task.get());
            break;
        case RecordBuild::Held:
        case RecordBuild::Failed:
            m_sealer.LeftOut(file, e.task ? e.task.get() : stale.get());
            if (file.listed) {
                StopRun(SealStop::ListedFailed);
            } else {
                ++m_nLeftOut;
            }
            break;
    }
    if (file.kind != WalkedKind::File) return;  // the totals count files only
    ++m_progress.filesDone;
    m_progress.bytesDone += file.size;
    m_progress.currentName = file.archiveName;
    if (m_pProgress) m_pProgress->ReportProgress(m_progress);
}

// Built on this thread straight into the archive; anything but a whole
// record is cut back off.
RecordBuild CRecordPipeline::SealInline(const WalkedFile& file) {
    const off_t start = m_archive.End();
    RecordBuild result = m_sealer.SealInline(m_host, file, m_archive, m_cancel);
    if (result != RecordBuild::Built && !m_archive.CutBack(start)) result = RecordBuild::OutputFailed;
    return result;
}

RecordBuild CRecordPipeline::SealFromTask(Entry& e, bool stream) {
    CSealTask& task = *e.task;
    const off_t start = m_archive.End();
    bool written = true;
    int writeError = 0;
    if (stream) {
        m_nLastReported = 0;
        uint64_t streamed = 0;
        written = task.record.StreamTo(m_archive.Fd(), start, [&](uint64_t bytes) {
            m_archive.Appended(bytes - streamed);
            streamed = bytes;
            ReportStreamed(e.file, bytes);
        });
        if (!written) writeError = errno;
    }
    m_pWorkers->Wait(task);
    for (const CapturedMessage& m : task.messages) m_host.ShowMessage(m.text, m.caption, m.icon);
    RecordBuild result = task.result;
    if (!stream && result == RecordBuild::Built) {
        written = task.record.CopyTo(m_archive.Fd());
        if (written) {
            m_archive.Appended(task.record.Size());
        } else {
            writeError = errno;
        }
    }
    // The worker told its own failure, a write failure included when it
    // still had pieces to hand over; only a failure after its last piece is
    // told here.
    if (!written && result == RecordBuild::Built)
        m_host.ShowMessage(ArchiveWriteFailureText(writeError, e.file.path), kEncryptionCaption,
                           MessageIcon::Error);
    if (!written) result = RecordBuild::OutputFailed;
    // A record cut short leaves nothing behind.
    if (result != RecordBuild::Built && (stream || !written) && !m_archive.CutBack(start))
        result = RecordBuild::OutputFailed;
    return result;
}

// A streamed file's share of the run's progress, now and then, so a large
// file does not hold the bar still.
void CRecordPipeline::ReportStreamed(const WalkedFile& file, uint64_t recordBytes) {
    constexpr uint64_t kReportStep = 4 << 20;
    if (!m_pProgress || recordBytes - m_nLastReported < kReportStep) return;
    m_nLastReported = recordBytes;
    JobProgress progress = m_progress;
    progress.bytesDone += std::min(recordBytes, file.size);
    progress.currentName = file.archiveName;
    m_pProgress->ReportProgress(progress);
}

}  // namespace lockvane
