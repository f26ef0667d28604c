// The list loop and the folder walk of an encryption run.
#include "archive/ItemProcessing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/RecordPipeline.h"
#include "archive/RecordWriter.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/WorkingFolder.h"

namespace lockvane {

uint32_t g_recordCount = 0;

namespace {

// Shown as a plain framework message box: the application's name as its
// caption and the exclamation icon such boxes get by default.
constexpr const char* kNotPresentText = " is not present and hence unable to encrypt";
constexpr const char* kFolderOpenText = "Unable to open the folder : ";
constexpr const char* kFolderReadText = "Unable to read the folder : ";

using ObjectId = std::pair<dev_t, ino_t>;

ObjectId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct DirCloser {
    void operator()(DIR* d) const noexcept { if (d) ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool IsExcluded(const ItemRunState& state, const struct stat& st) {
    return std::find(state.excluded.begin(), state.excluded.end(), IdOf(st)) != state.excluded.end();
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string JoinArchiveName(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "\\" + name;
}

// A listed path without the slashes it may end with ("/" stays "/").
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The archive name of a listed entry: its bare name. "." and ".." say
// nothing about the folder meant, so they are named by where they lead; the
// root has no name, and its files are named from the top-level folders on.
std::string ListedName(const std::string& path) {
    std::string name(BareName(path));
    if (name == "." || name == ".." || name.empty()) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            name = std::string(BareName(real));
            std::free(real);
        }
        if (name == "." || name == "..") name.clear();
    }
    return name;
}

}  // namespace

// Builds records on worker threads ahead of the calling thread, which says
// everything and appends everything strictly in walk order: each entry's
// cancellation check, messages, record, count and progress come out as one
// file at a time would give them. A stop (cancelled, a failed listed file, a
// missing entry) throws away what was built ahead, messages included.
//
// Memory: the record bytes held back are bounded by kRecordMemoryBudget
// (larger records go to unnamed files in the archive's folder); the entries
// ahead of the commit point by kMaxEntriesAhead and their file sizes by
// kMaxBytesAhead, which also bounds those files; the data of small records
// held for encrypting together by kMaxHeldRecords * kHeldRecordMax per worker.
class CRecordPipeline {
public:
    CRecordPipeline(ItemRunState& state, int threads)
        : m_state(state),
          m_budget(kRecordMemoryBudget),
          m_workers(threads),
          m_strSpillFolder(SpillFolderFor(state.strArchivePath)),
          m_strStagingFolder(CurrentWorkingFolder().empty() ? "/tmp" : CurrentWorkingFolder()) {}
    ~CRecordPipeline() {
        m_workers.DropQueued();
        if (m_nArchiveFd >= 0) ::close(m_nArchiveFd);
    }
    CRecordPipeline(const CRecordPipeline&) = delete;
    CRecordPipeline& operator=(const CRecordPipeline&) = delete;

    // A file to encrypt; `regular` false is one that cannot be opened (a
    // pipe, device or socket), told in its turn.
    void AddFile(const std::string& path, const std::string& archiveName, bool regular, uint64_t size,
                 bool listed) {
        if (m_state.bCancelled) return;
        Entry e;
        e.kind = EntryKind::File;
        e.path = path;
        e.archiveName = archiveName;
        e.size = size;
        e.listed = listed;
        if (regular) {
            std::string staging =
                m_strStagingFolder + "/" + std::to_string(m_nSequence++) + "." + std::string(BareName(path));
            e.task = std::make_shared<CRecordTask>(*m_state.pKey, m_state.bCompress, path, archiveName,
                                                   std::move(staging), size, m_budget, m_strSpillFolder);
            m_workers.Submit(e.task);
        }
        m_nBytesAhead += size;
        Push(std::move(e));
    }

    // A message of the walk itself, told in its place among the files.
    void AddMessage(const std::string& text, const std::string& caption, MessageIcon icon, bool stop = false) {
        if (m_state.bCancelled) return;
        Entry e;
        e.kind = stop ? EntryKind::Stop : EntryKind::Message;
        e.message = {text, caption, icon};
        Push(std::move(e));
    }

    // Commits everything still ahead.
    void Drain() {
        while (!m_entries.empty()) CommitHead(true);
    }

private:
    static constexpr std::size_t kMaxEntriesAhead = 4096;
    static constexpr uint64_t kMaxBytesAhead = 256ULL << 20;

    enum class EntryKind { File, Message, Stop };
    struct Entry {
        EntryKind kind = EntryKind::File;
        std::string path;
        std::string archiveName;
        uint64_t size = 0;
        bool listed = false;
        std::shared_ptr<CRecordTask> task;  // null: not a regular file
        CapturedMessage message;
    };

    static std::string SpillFolderFor(const std::string& archivePath) {
        std::string folder = ParentFolderOf(archivePath);
        if (folder.empty()) return ".";
        return folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
    }

    void Push(Entry&& e) {
        m_entries.push_back(std::move(e));
        // Whatever is finished at the head goes out now...
        while (!m_entries.empty() && CommitHead(false)) {}
        // ...and the work ahead stays within its bounds.
        while (!m_entries.empty() && (m_entries.size() > kMaxEntriesAhead || m_nBytesAhead > kMaxBytesAhead))
            CommitHead(true);
    }

    // False when the head is a file still being built and `wait` is off.
    // A head still being built when it is waited for is streamed into the
    // archive as the worker builds it.
    bool CommitHead(bool wait) {
        Entry& head = m_entries.front();
        bool stream = false;
        if (head.task && !m_workers.IsDone(*head.task)) {
            if (!wait) return false;
            stream = true;
        }
        Entry e = std::move(head);
        m_entries.pop_front();
        m_nBytesAhead -= e.size;
        Commit(e, stream);
        return true;
    }

    void Stop(int result) {
        m_state.bCancelled = true;
        m_state.nStopResult = result;
        m_workers.DropQueued();
        m_entries.clear();
        m_nBytesAhead = 0;
    }

    void Commit(Entry& e, bool stream) {
        CMessageHost& host = *m_state.pHost;
        if (e.kind != EntryKind::File) {
            host.ShowMessage(e.message.text, e.message.caption, e.message.icon);
            if (e.kind == EntryKind::Stop) Stop(kItemsFailed);
            return;
        }
        if (m_state.pProgress && m_state.pProgress->IsCancelRequested()) {
            Stop(kItemsCancelled);
            return;
        }
        bool ok = false;
        if (!e.task) {
            host.ShowMessage(kUnableToOpenText + e.path, kEncryptionCaption, MessageIcon::Error);
        } else {
            off_t start = -1;
            bool written = false;
            int writeError = 0;
            if (stream && (start = ArchiveEnd()) >= 0) {
                m_nLastReported = 0;
                written = e.task->record->StreamTo(m_nArchiveFd, start, [&](uint64_t bytes) {
                    StartWriteBack(start + off_t(bytes));
                    ReportStreamed(e, bytes);
                });
                if (!written) writeError = errno;
            }
            m_workers.Wait(*e.task);
            for (const CapturedMessage& m : e.task->messages) host.ShowMessage(m.text, m.caption, m.icon);
            if (!stream) {
                if (e.task->bBuilt) ok = AppendRecord(*e.task->record, e.path);
            } else if (start < 0) {
                if (e.task->bBuilt) ShowArchiveOpenFailure();
            } else {
                ok = written && e.task->bBuilt;
                // A record cut short leaves nothing behind. The worker told
                // its own failure, a write failure included when it still had
                // pieces to hand over; only a failure after its last piece
                // is told here.
                if (!ok) CutBack(start);
                if (!written && e.task->bBuilt)
                    host.ShowMessage(ArchiveWriteFailureText(writeError, e.path), kEncryptionCaption,
                                     MessageIcon::Error);
            }
            e.task.reset();
        }
        if (ok) ++g_recordCount;
        JobProgress& progress = m_state.progress;
        ++progress.filesDone;
        progress.bytesDone += e.size;
        progress.currentName = e.archiveName;
        if (m_state.pProgress) m_state.pProgress->ReportProgress(progress);
        if (!ok && e.listed) Stop(kItemsFailed);
    }

    // The archive's end, where the next record goes; -1 when the archive
    // cannot be opened.
    off_t ArchiveEnd() {
        if (m_nArchiveFd < 0) m_nArchiveFd = ::open(m_state.strArchivePath.c_str(), O_WRONLY | O_CLOEXEC);
        return m_nArchiveFd >= 0 ? ::lseek(m_nArchiveFd, 0, SEEK_END) : -1;
    }

    void ShowArchiveOpenFailure() {
        m_state.pHost->ShowMessage("Unable to write to the archive : " + m_state.strArchivePath,
                                   kEncryptionCaption, MessageIcon::Error);
    }

    void CutBack(off_t start) {
        if (::ftruncate(m_nArchiveFd, start) != 0) {
            // Nothing more can be done; the record's message tells the user.
        }
        if (m_nWriteBackFrom > start) m_nWriteBackFrom = start;
    }

    // Appends one finished record; a failure cuts the archive back.
    bool AppendRecord(const CRecordBuffer& record, const std::string& sourcePath) {
        off_t start = ArchiveEnd();
        if (start < 0) {
            ShowArchiveOpenFailure();
            return false;
        }
        if (record.CopyTo(m_nArchiveFd)) {
            StartWriteBack(start + off_t(record.Size()));
            return true;
        }
        int error = errno;
        CutBack(start);
        m_state.pHost->ShowMessage(ArchiveWriteFailureText(error, sourcePath), kEncryptionCaption,
                                   MessageIcon::Error);
        return false;
    }

    // The archive is synced before it is put in place; starting the disk
    // writes as the archive grows leaves that sync little to wait for.
    void StartWriteBack(off_t end) {
        constexpr off_t kWriteBackStep = 8 << 20;
        if (end - m_nWriteBackFrom < kWriteBackStep) return;
        if (::sync_file_range(m_nArchiveFd, m_nWriteBackFrom, end - m_nWriteBackFrom, SYNC_FILE_RANGE_WRITE) != 0) {
            // Only a hint: the sync before placing the archive still waits
            // for every byte.
        }
        m_nWriteBackFrom = end;
    }

    // A streamed file's share of the run's progress, now and then, so a
    // large file does not hold the bar still.
    void ReportStreamed(const Entry& e, uint64_t recordBytes) {
        constexpr uint64_t kReportStep = 4 << 20;
        if (!m_state.pProgress || recordBytes - m_nLastReported < kReportStep) return;
        m_nLastReported = recordBytes;
        JobProgress progress = m_state.progress;
        progress.bytesDone += std::min(recordBytes, e.size);
        progress.currentName = e.archiveName;
        m_state.pProgress->ReportProgress(progress);
    }

    ItemRunState& m_state;
    CMemoryBudget m_budget;
    CRecordWorkers m_workers;
    std::deque<Entry> m_entries;
    uint64_t m_nBytesAhead = 0;
    uint64_t m_nSequence = 0;
    int m_nArchiveFd = -1;
    off_t m_nWriteBackFrom = 0;
    uint64_t m_nLastReported = 0;
    std::string m_strSpillFolder;
    std::string m_strStagingFolder;
};

namespace {

// A message of the walk: said now, or in its turn when records are built
// ahead.
void Say(ItemRunState& state, const std::string& text) {
    if (state.pPipeline)
        state.pPipeline->AddMessage(text, kEncryptionCaption, MessageIcon::Error);
    else
        state.pHost->ShowMessage(text, kEncryptionCaption, MessageIcon::Error);
}

// One file met by the list loop or the walk, however it is reached. False
// when the run is to stop (cancelled); `ok` tells whether its record was
// written.
bool VisitFile(ItemRunState& state, const std::string& path, const std::string& archiveName,
               const struct stat* target, bool& ok, bool listed = false) {
    ok = false;
    uint64_t size = (target && S_ISREG(target->st_mode)) ? uint64_t(target->st_size) : 0;
    if (state.bCounting) {
        ++state.progress.filesTotal;
        state.progress.bytesTotal += size;
        return true;
    }
    if (state.pPipeline) {
        state.pPipeline->AddFile(path, archiveName, !target || S_ISREG(target->st_mode), size, listed);
        return !state.bCancelled;
    }
    if (state.pProgress && state.pProgress->IsCancelRequested()) {
        state.bCancelled = true;
        return false;
    }
    if (target && !S_ISREG(target->st_mode)) {
        // A pipe, socket or device: opening one may wait for ever or never
        // reach an end, and it holds no file to give back.
        state.pHost->ShowMessage(kUnableToOpenText + path, kEncryptionCaption, MessageIcon::Error);
    } else if (AppendFileRecord(*state.pHost, *state.pKey, state.bCompress, path, state.strArchivePath,
                                archiveName)) {
        ++g_recordCount;
        ok = true;
    }
    ++state.progress.filesDone;
    state.progress.bytesDone += size;
    state.progress.currentName = archiveName;
    if (state.pProgress) state.pProgress->ReportProgress(state.progress);
    return true;
}

// Reads a folder's entry names in the order the file system gives them,
// then lets go of it, so a deep tree never holds more than one folder open.
bool ReadFolderNames(ItemRunState& state, const std::string& folderPath, bool followLink, struct stat& folderStat,
                     std::vector<std::string>& names) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    int fd = ::open(folderPath.c_str(), flags);
    DirPtr dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        if (!state.bCounting) Say(state, kFolderOpenText + folderPath);
        return false;
    }
    if (::fstat(::dirfd(dir.get()), &folderStat) != 0) return false;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0 && !state.bCounting) Say(state, kFolderReadText + folderPath);
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    return true;
}

void WalkFolder(ItemRunState& state, const std::string& folderPath, const std::string& namePrefix,
                bool followLink, std::vector<ObjectId>& ancestors) {
    struct stat folderStat {};
    std::vector<std::string> names;
    if (!ReadFolderNames(state, folderPath, followLink, folderStat, names)) return;
    // A folder met again below itself (a bind mount of an ancestor) would
    // never end.
    if (std::find(ancestors.begin(), ancestors.end(), IdOf(folderStat)) != ancestors.end()) return;
    ancestors.push_back(IdOf(folderStat));

    for (const std::string& name : names) {
        if (state.bCancelled) break;
        std::string path = JoinPath(folderPath, name);
        std::string archiveName = JoinArchiveName(namePrefix, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // Gone since the folder was read: tried as a file, whose
            // record writer says what became of it.
            bool ok = false;
            if (!VisitFile(state, path, archiveName, nullptr, ok)) break;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (IsWorkingFolder(path)) continue;
            WalkFolder(state, path, archiveName, false, ancestors);
            continue;
        }
        const struct stat* target = &st;
        struct stat linked {};
        if (S_ISLNK(st.st_mode)) {
            // A link to a folder is not followed: a link back to an
            // ancestor would walk for ever. A link to a file is read as
            // that file; a dangling one is a file that cannot be opened.
            if (::stat(path.c_str(), &linked) == 0) {
                if (S_ISDIR(linked.st_mode)) continue;
                target = &linked;
            } else {
                target = nullptr;
            }
        }
        // Never read back what this run is writing.
        if (target && IsExcluded(state, *target)) continue;
        bool ok = false;
        if (!VisitFile(state, path, archiveName, target, ok)) break;
    }
    ancestors.pop_back();
}

enum class ListedKind { Missing, Folder, File, Skipped };

// Classifies a listed entry; a listed link is followed, as the user chose it.
ListedKind ClassifyListed(const ItemRunState& state, const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) return ListedKind::Missing;
    if (S_ISDIR(st.st_mode)) return IsWorkingFolder(path) ? ListedKind::Skipped : ListedKind::Folder;
    if (IsExcluded(state, st)) return ListedKind::Skipped;
    return ListedKind::File;
}

}  // namespace

void EncryptFolderTree(ItemRunState& state, const std::string& folderPath, const std::string& namePrefix) {
    std::vector<ObjectId> ancestors;
    WalkFolder(state, folderPath, namePrefix, true, ancestors);
}

int EncryptListedItems(CMessageHost& host, const std::string& passphrase, const std::vector<std::string>& items,
                       bool compress, const std::string& archivePath, CProgressObserver* progress,
                       const std::vector<std::string>& excludedPaths) {
    // One key and token serve every record of the archive.
    CArchiveKey key(passphrase);
    g_recordCount = 0;

    struct stat archiveStat {};
    {
        FilePtr probe = OpenFile(archivePath, "ab+");
        if (!probe || ::fstat(::fileno(probe.get()), &archiveStat) != 0) {
            host.ShowMessage("Unable to create " + archivePath, kEncryptionFileCaption, MessageIcon::Error);
            return kItemsFailed;
        }
    }

    ItemRunState state;
    state.pHost = &host;
    state.pKey = &key;
    state.bCompress = compress;
    state.strArchivePath = archivePath;
    state.pProgress = progress;
    state.excluded.push_back(IdOf(archiveStat));
    for (const std::string& path : excludedPaths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) state.excluded.push_back(IdOf(st));
    }

    // Records are built ahead on workers unless one thread is asked for.
    const int threads = RecordThreadCount();
    std::unique_ptr<CRecordPipeline> pipeline;

    // Pass 0 only counts (for the progress totals); pass 1 encrypts.
    for (int pass = 0; pass < 2; ++pass) {
        state.bCounting = (pass == 0);
        if (state.bCounting && !progress) continue;
        if (!state.bCounting && progress) progress->ReportProgress(state.progress);
        if (!state.bCounting && threads > 1) {
            pipeline = std::make_unique<CRecordPipeline>(state, threads);
            state.pPipeline = pipeline.get();
        }
        for (const std::string& item : items) {
            std::string path = StripTrailingSlashes(item);
            struct stat st {};
            switch (ClassifyListed(state, path, st)) {
            case ListedKind::Missing:
                if (state.bCounting) break;
                if (pipeline) {
                    // Told, and the run ended, once everything before it is in.
                    pipeline->AddMessage(item + kNotPresentText, kApplicationName, MessageIcon::Warning, true);
                    pipeline->Drain();
                    return state.nStopResult;
                }
                host.ShowMessage(item + kNotPresentText, kApplicationName, MessageIcon::Warning);
                return kItemsFailed;
            case ListedKind::Skipped:
                break;
            case ListedKind::Folder:
                EncryptFolderTree(state, path, ListedName(path));
                if (state.bCancelled) return state.nStopResult;
                break;
            case ListedKind::File: {
                bool ok = false;
                if (!VisitFile(state, item, ListedName(path), &st, ok, true)) return state.nStopResult;
                if (!state.bCounting && !pipeline && !ok) return kItemsFailed;
                break;
            }
            }
        }
    }
    if (pipeline) {
        pipeline->Drain();
        if (state.bCancelled) return state.nStopResult;
        state.pPipeline = nullptr;
        pipeline.reset();
    }

    if (!AppendArchiveTrailer(host, archivePath, g_recordCount, compress)) return kItemsFailed;
    return g_recordCount > 0 ? kItemsSucceeded : kItemsFailed;
}

}  // namespace lockvane
