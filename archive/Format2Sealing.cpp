// Format 2's file streams, sealed on workers or in their turn, and the
// index entries they and the folders and links become.
#include "archive/Format2Sealing.h"

#include <algorithm>
#include <cerrno>

#include "archive/RecordWriter.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

// The longest name or link target an index entry holds.
constexpr std::size_t kMaxStoredLength = 65535;

// The message UnstorableText gives when the entry's name cannot be stored, with the entry's path
// appended; an empty name is refused with it as well.
constexpr const char* kNameTooLongText = "Unable to encrypt the file: its name is too long to be stored : ";
constexpr const char* kTargetTooLongText = "Unable to encrypt the link: its target is too long to be stored : ";

// Seals one file on a worker. It copies the path, follow flag and size out of the walked entry,
// but holds the master key and the cancel check by reference, so both must outlive the task. Its
// stream number is fixed when the task is made.
class CFormat2Task final : public CSealTask {
public:
    CFormat2Task(const CFormat2Key& master, uint64_t number, bool compress, const WalkedFile& file,
                 CCancelCheck& cancel, CMemoryBudget& budget, std::string spillFolder)
        : CSealTask(budget, std::move(spillFolder)), fileNumber(number), m_master(master),
          m_bCompress(compress), m_strPath(file.path), m_bFollowLink(file.followLink), m_nSize(file.size),
          m_cancel(cancel) {}

    void Run() override {
        result = SealFormat2File(m_host, m_master, fileNumber, m_bCompress, m_strPath, m_bFollowLink, record,
                                 &m_cancel, facts);
    }
    uint64_t Size() const noexcept override { return m_nSize; }
    // True only for a compressed file of at least kF2ParallelCompressionMin bytes; an uncompressed
    // file never waits, whatever its size.
    bool WaitsForItsTurn() const noexcept override { return m_bCompress && m_nSize >= kF2ParallelCompressionMin; }

    // The file's place among the files as counted when the task was made; Stale compares it with
    // the committed count.
    const uint64_t fileNumber;
    Format2FileFacts facts;  // read once the task is done

private:
    const CFormat2Key& m_master;
    bool m_bCompress;
    std::string m_strPath;
    bool m_bFollowLink;
    uint64_t m_nSize;
    CCancelCheck& m_cancel;
};

}  // namespace

RecordBuild SealFormat2File(CMessageHost& host, const CFormat2Key& master, uint64_t fileNumber, bool compress,
                            const std::string& sourcePath, bool followLink, CRecordOutput& out, CCancelCheck* cancel,
                            Format2FileFacts& facts) {
    struct stat st {};
    CFd source = OpenSourceFile(host, sourcePath, followLink, st);
    if (!source.Valid()) return RecordBuild::Failed;
    // The length at opening is what the read must match. A negative st_size is clamped to 0 for
    // the sealer's expected length.
    const int64_t sourceLength = int64_t(st.st_size);

    CFormat2FileSealer sealer(master, fileNumber, compress, uint64_t(std::max<int64_t>(sourceLength, 0)));
    bool cancelled = false;
    int writeError = 0;
    // Archive output. On refusal it keeps errno, or EIO when errno is 0, so the message below
    // always names a cause.
    const Format2Sink sink = [&](const uint8_t* data, std::size_t size) {
        if (out.Append(data, size)) return true;
        writeError = errno != 0 ? errno : EIO;
        return false;
    };
    bool sealed = true;
    // Cancel is checked before each chunk. Returning false ends ReadFileData, and the sealer's own
    // verdict is kept in `sealed`.
    const FileDataSink write = [&](const uint8_t* data, std::size_t size) {
        if (cancel && cancel->Requested()) {
            cancelled = true;
            return false;
        }
        sealed = sealer.Write(data, size, sink);
        return sealed;
    };
    int64_t total = 0;
    const bool read = ReadFileData(source.Get(), sourceLength, write, total);
    if (cancelled) return RecordBuild::Cancelled;
    // The stream is finished only after a full, matching read; any other path returns a failure
    // below.
    if (sealed && read && total == sourceLength) sealed = sealer.Finish(sink);
    // Cancel is told nothing. An output failure outranks the file's own failures and returns
    // OutputFailed, not Failed.
    if (writeError != 0) {
        host.ShowMessage(ArchiveWriteFailureText(writeError, sourcePath), kEncryptionCaption, MessageIcon::Error);
        return RecordBuild::OutputFailed;
    }
    if (!read) {
        host.ShowMessage("Unable to read the file : " + sourcePath, kEncryptionCaption, MessageIcon::Error);
        return RecordBuild::Failed;
    }
    // For example, a file opened at 1000 bytes that yields only 900 fails here.
    if (total != sourceLength) {
        host.ShowMessage("The file changed while it was being encrypted : " + sourcePath, kEncryptionCaption,
                         MessageIcon::Error);
        return RecordBuild::Failed;
    }
    if (!sealed) {
        // Only the compressor fails without the output refusing bytes.
        host.ShowMessage("Unable to compress" + sourcePath, kEncryptionFileCaption, MessageIcon::Error);
        return RecordBuild::Failed;
    }
    facts.size = sealer.InputBytes();
    facts.dataLength = sealer.OutputBytes();
    // For example, st_mode 0100644 keeps 0644.
    facts.mode = uint32_t(st.st_mode & 07777);
    facts.mtimeSeconds = int64_t(st.st_mtim.tv_sec);
    facts.mtimeNanoseconds = uint32_t(st.st_mtim.tv_nsec);
    return RecordBuild::Built;
}

CFormat2Sealer::CFormat2Sealer(const CFormat2Key& master, bool compress, std::string spillFolder)
    : m_master(master), m_bCompress(compress), m_strSpillFolder(std::move(spillFolder)) {}

std::shared_ptr<CSealTask> CFormat2Sealer::NewTask(const WalkedFile& file, CMemoryBudget& budget,
                                                   CCancelCheck& cancel) {
    // Each task takes the next number, assuming every file tasked before it is committed.
    return std::make_shared<CFormat2Task>(m_master, m_nNextNumber++, m_bCompress, file, cancel, budget,
                                          m_strSpillFolder);
}

// For example, tasks 0, 1 and 2 are made, so the next number is 3. Task 0 commits, making the
// committed count 1. File 1 is left out, so the next number drops to 2. Task 2 then finds 2 != 1,
// is stale, and is sealed inline as number 1.
bool CFormat2Sealer::Stale(const CSealTask& task) const {
    return static_cast<const CFormat2Task&>(task).fileNumber != m_nCommittedFiles;
}

std::string CFormat2Sealer::UnstorableText(const WalkedFile& file) const {
    if (file.archiveName.empty() || file.archiveName.size() > kMaxStoredLength) return kNameTooLongText + file.path;
    if (file.kind == WalkedKind::Link && file.linkTarget.size() > kMaxStoredLength)
        return kTargetTooLongText + file.path;
    return {};
}

RecordBuild CFormat2Sealer::SealInline(CMessageHost& host, const WalkedFile& file, CArchiveOutput& archive,
                                       CCancelCheck& cancel) {
    // Sealed inline as number m_nCommittedFiles, so its number is its place. The facts are reset
    // first so a failed seal leaves none behind.
    archive.BeginRecord();
    m_inlineFacts = {};
    return SealFormat2File(host, m_master, m_nCommittedFiles, m_bCompress, file.path, file.followLink, archive,
                           &cancel, m_inlineFacts);
}

void CFormat2Sealer::Committed(const WalkedFile& file, const CSealTask* task) {
    // A worker's facts when there is a task, otherwise the inline ones. Every task here came from
    // NewTask, so the cast holds.
    AddFile(file, task ? static_cast<const CFormat2Task*>(task)->facts : m_inlineFacts);
}

void CFormat2Sealer::LeftOut(const WalkedFile&, const CSealTask* task) {
    // Every task numbered after it counted it.
    if (task) --m_nNextNumber;
}

void CFormat2Sealer::AddFile(const WalkedFile& file, const Format2FileFacts& facts) {
    Format2Entry entry;
    entry.type = Format2EntryType::File;
    entry.compressed = m_bCompress;
    entry.mode = facts.mode;
    entry.mtimeSeconds = facts.mtimeSeconds;
    entry.mtimeNanoseconds = facts.mtimeNanoseconds;
    entry.size = facts.size;
    entry.dataLength = facts.dataLength;
    entry.name = file.archiveName;
    m_entries.push_back(std::move(entry));
    // The running stream length gives, with the header, where the index begins.
    m_nDataBytes += facts.dataLength;
    ++m_nCommittedFiles;
}

// Folders and links get an index line but no stream, and they take no file number. Any kind other
// than Folder is stored as a Link.
void CFormat2Sealer::CommitBare(const WalkedFile& file) {
    Format2Entry entry;
    entry.type = file.kind == WalkedKind::Folder ? Format2EntryType::Folder : Format2EntryType::Link;
    entry.mode = file.mode;
    entry.mtimeSeconds = file.mtimeSeconds;
    entry.mtimeNanoseconds = file.mtimeNanoseconds;
    entry.name = file.archiveName;
    entry.target = file.linkTarget;
    m_entries.push_back(std::move(entry));
}

}  // namespace lockvane
