// Splitting the finished archive into pieces and completing the merger.
#include "archive/SplitArchive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "format/PieceTable.h"
#include "platform/FileUtil.h"
#include "platform/Io.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

void Refuse(CMessageHost& host, const std::string& why) {
    host.ShowMessage("Unable to split the archive: " + why, kEncryptionCaption, MessageIcon::Error);
}


// The piece number `name` would carry in a split with this base name, or 0
// when it is not a piece name at all.
int64_t PieceNumberOf(std::string_view name, std::string_view baseName) {
    std::string suffix = "_" + std::string(baseName) + ".exe";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return 0;
    std::string_view digits = name.substr(0, name.size() - suffix.size());
    if (digits.size() > 10 || digits[0] == '0') return 0;
    int64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + (c - '0');
    }
    return number;
}

// One output of the split: complete under its temporary name (locked, so a
// later run can tell a leftover from a file in use) before any is put in
// place.
struct PendingOutput {
    CFd fd;
    std::string temporary;
    std::string final;
    std::string backup;  // a link to the earlier file at `final`, while it is replaced
};

// The outputs of one split; whatever is not committed is removed, and an
// earlier file that was already replaced is put back.
class CSplitOutputs {
public:
    // Room for every output up front: Create hands out pointers.
    explicit CSplitOutputs(std::size_t count) { m_outputs.reserve(count); }
    CSplitOutputs(const CSplitOutputs&) = delete;
    CSplitOutputs& operator=(const CSplitOutputs&) = delete;
    ~CSplitOutputs() {
        if (m_bCommitted) return;
        for (PendingOutput& o : m_outputs) {
            if (!o.temporary.empty()) {
                io::Unlink(o.temporary.c_str());
            } else if (!o.backup.empty()) {
                // Already renamed into place: the earlier file comes back.
                if (io::Rename(o.backup.c_str(), o.final.c_str()) == 0) o.backup.clear();
            } else {
                // Already in place where nothing was before.
                io::Unlink(o.final.c_str());
            }
            if (!o.backup.empty()) io::Unlink(o.backup.c_str());
        }
    }

    PendingOutput* Create(const std::string& folder, const std::string& final) {
        PendingOutput o;
        o.fd = CreateLockedTemporary(folder, o.temporary);
        if (!o.fd.Valid()) return nullptr;
        o.final = final;
        m_outputs.push_back(std::move(o));
        return &m_outputs.back();
    }

    // Renames every output into place in order (the merger comes last). An
    // earlier file is linked aside first, so that a failure part-way can
    // put the earlier set back whole.
    bool Commit(int& error) {
        for (PendingOutput& o : m_outputs) {
            struct stat st {};
            if (::lstat(o.final.c_str(), &st) == 0) {
                CFd placeholder = CreateLockedTemporary(ParentFolderOf(o.final), o.backup);
                if (!placeholder.Valid() || io::Unlink(o.backup.c_str()) != 0 ||
                    io::Link(o.final.c_str(), o.backup.c_str()) != 0) {
                    error = errno;
                    o.backup.clear();
                    return false;
                }
            }
        }
        for (PendingOutput& o : m_outputs) {
            if (io::Rename(o.temporary.c_str(), o.final.c_str()) != 0) {
                error = errno;
                return false;
            }
            o.temporary.clear();
        }
        m_bCommitted = true;
        for (PendingOutput& o : m_outputs) {
            if (!o.backup.empty()) io::Unlink(o.backup.c_str());
        }
        return true;
    }

private:
    std::vector<PendingOutput> m_outputs;
    bool m_bCommitted = false;
};

enum class CopyResult { Copied, ReadFailed, Shorter, WriteFailed, Cancelled };

// Writes `size` bytes from `in` (at its offset) into `out`; `error` is set
// when a call failed.
CopyResult CopyPiece(int in, int out, int64_t size, std::vector<uint8_t>& buffer, CCancelCheck& cancel,
                     int& error) {
    while (size > 0) {
        if (cancel.Requested()) return CopyResult::Cancelled;
        const std::size_t want = std::size_t(std::min<int64_t>(size, int64_t(buffer.size())));
        const ssize_t got = ReadFd(in, buffer.data(), want);
        if (got < 0) {
            error = errno;
            return CopyResult::ReadFailed;
        }
        if (std::size_t(got) != want) return CopyResult::Shorter;
        if (!WriteFd(out, buffer.data(), want)) {
            error = errno;
            return CopyResult::WriteFailed;
        }
        size -= int64_t(want);
    }
    return CopyResult::Copied;
}

}  // namespace

std::string SplitSettingsProblem(int32_t splitSizeKB, const std::string& splitBaseName) {
    // The Options menu can turn splitting on with an empty split page; a
    // split into one-byte pieces named "1_.exe"... helps nobody.
    if (splitSizeKB <= 0) return "the piece size is not set (it must be at least 1 KB)";
    if (splitBaseName.empty()) return "the base name of the pieces is not set";
    if (int64_t(splitSizeKB) * 1024 + 1 > INT32_MAX)
        return "a piece size of " + std::to_string(splitSizeKB) + " KB is too large";
    if (!IsValidPieceName(MakePieceName(1, splitBaseName)))
        return "\"" + splitBaseName + "\" cannot be used in a file name";
    return {};
}

std::vector<std::string> ExistingSplitOutputs(const std::string& folder, const std::string& mergerDestination,
                                              const std::string& splitBaseName) {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            if (PieceNumberOf(entry->d_name, splitBaseName) > 0) found.push_back(JoinPath(folder, entry->d_name));
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    struct stat st {};
    if (::lstat(mergerDestination.c_str(), &st) == 0) found.push_back(mergerDestination);
    return found;
}

SplitOutcome SplitArchive(CMessageHost& host, const std::string& archivePath, const std::string& folder,
                          const std::string& workingMerger, const std::string& mergerDestination, int32_t splitSizeKB,
                          const std::string& splitBaseName, CProgressObserver* progress) {
    CCancelCheck cancel(progress);
    if (std::string problem = SplitSettingsProblem(splitSizeKB, splitBaseName); !problem.empty()) {
        Refuse(host, problem);
        return SplitOutcome::Failed;
    }
    const int64_t pieceSize = int64_t(splitSizeKB) * 1024 + 1;

    CFd in(io::Open(archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Refuse(host, "cannot read " + archivePath + ErrorReason(in.Valid() && errno == 0 ? EISDIR : errno));
        return SplitOutcome::Failed;
    }
    const int64_t archiveSize = st.st_size;

    // A read that fills a whole piece is followed by another, so a size that
    // is an exact multiple of the piece size ends with an empty piece.
    const int64_t count = archiveSize / pieceSize + 1;
    if (count > kMaxPieceCount) {
        Refuse(host, "it would make " + std::to_string(count) + " pieces; choose a larger piece size");
        return SplitOutcome::Failed;
    }
    const std::string lastName = MakePieceName(count, splitBaseName);
    if (lastName.size() > kMaxPieceNameLength) {
        Refuse(host, "the piece name " + lastName + " is too long");
        return SplitOutcome::Failed;
    }
    uint64_t entriesLength = 0;
    for (int64_t i = 1; i <= count; ++i) entriesLength += 4 + MakePieceName(i, splitBaseName).size();
    if (entriesLength > kMaxPieceTableLength) {
        Refuse(host, "the list of pieces would be too long; choose a larger piece size");
        return SplitOutcome::Failed;
    }

    // Never let a piece replace one of this split's own inputs or outputs.
    auto isPiecePath = [&](const std::string& path) {
        if (ParentFolderOf(path) != ParentFolderOf(JoinPath(folder, "x"))) return false;
        int64_t n = PieceNumberOf(BareName(path), splitBaseName);
        return n >= 1 && n <= count;
    };
    for (const std::string* path : {&archivePath, &workingMerger, &mergerDestination}) {
        if (isPiecePath(*path)) {
            Refuse(host, *path + " would be replaced by one of the pieces");
            return SplitOutcome::Failed;
        }
    }
    if (mergerDestination == archivePath || mergerDestination == workingMerger) {
        Refuse(host, "the merger cannot be written to " + mergerDestination);
        return SplitOutcome::Failed;
    }

    // The table goes to the end of the working merger; a failed split
    // leaves it as it was.
    CFd merger(io::Open(workingMerger.c_str(), O_RDWR | O_CLOEXEC));
    struct stat mst {};
    if (!merger.Valid() || ::fstat(merger.Get(), &mst) != 0 || !S_ISREG(mst.st_mode)) {
        Refuse(host, "cannot write " + workingMerger + ErrorReason(merger.Valid() && errno == 0 ? EISDIR : errno));
        return SplitOutcome::Failed;
    }
    struct CMergerLength {
        int fd;
        off_t length;
        bool keep = false;
        ~CMergerLength() {
            if (!keep && io::Ftruncate(fd, length) != 0) {
                // The job removes its working merger anyway.
            }
        }
    } mergerLength{merger.Get(), mst.st_size};

    const mode_t umask = CurrentUmask();
    CSplitOutputs outputs(std::size_t(count) + 1);
    std::vector<uint8_t> buffer(kSplitBufferSize);
    std::vector<uint8_t> table;
    int64_t remaining = archiveSize;
    for (int64_t number = 1; number <= count; ++number) {
        const std::string name = MakePieceName(number, splitBaseName);
        const std::string path = JoinPath(folder, name);
        PendingOutput* piece = outputs.Create(folder, path);
        if (!piece) {
            Refuse(host, "cannot write " + path + ErrorReason(errno));
            return SplitOutcome::Failed;
        }
        int error = 0;
        const int64_t size = std::min(pieceSize, remaining);
        switch (CopyPiece(in.Get(), piece->fd.Get(), size, buffer, cancel, error)) {
            case CopyResult::Copied: break;
            case CopyResult::Cancelled: return SplitOutcome::Cancelled;
            case CopyResult::Shorter:
                Refuse(host, "cannot read " + archivePath + " (it became shorter)");
                return SplitOutcome::Failed;
            case CopyResult::ReadFailed:
                Refuse(host, "cannot read " + archivePath + ErrorReason(error));
                return SplitOutcome::Failed;
            case CopyResult::WriteFailed:
                Refuse(host, "cannot write " + path + ErrorReason(error));
                return SplitOutcome::Failed;
        }
        remaining -= size;
        if (io::Fchmod(piece->fd.Get(), 0666 & ~umask) != 0 || io::Fsync(piece->fd.Get()) != 0) {
            Refuse(host, "cannot write " + path + ErrorReason(errno));
            return SplitOutcome::Failed;
        }
        auto entry = EncodePieceEntry(name);
        table.insert(table.end(), entry.begin(), entry.end());
    }
    auto footer = EncodePieceFooter(uint32_t(entriesLength), uint32_t(count));
    table.insert(table.end(), footer.begin(), footer.end());
    if (::lseek(merger.Get(), 0, SEEK_END) < 0 || !WriteFd(merger.Get(), table.data(), table.size())) {
        Refuse(host, "cannot write " + workingMerger + ErrorReason(errno));
        return SplitOutcome::Failed;
    }

    // The merger the recipient runs, complete before anything is replaced.
    PendingOutput* joiner = outputs.Create(ParentFolderOf(mergerDestination), mergerDestination);
    if (!joiner || ::lseek(merger.Get(), 0, SEEK_SET) < 0 || !CopyFdContents(merger.Get(), joiner->fd.Get()) ||
        io::Fchmod(joiner->fd.Get(), 0777 & ~umask) != 0 || io::Fsync(joiner->fd.Get()) != 0) {
        Refuse(host, "cannot write " + mergerDestination + ErrorReason(errno));
        return SplitOutcome::Failed;
    }
    if (cancel.Requested()) return SplitOutcome::Cancelled;

    int error = 0;
    if (!outputs.Commit(error)) {
        Refuse(host, "cannot put the pieces in place in " + folder + ErrorReason(error));
        return SplitOutcome::Failed;
    }
    mergerLength.keep = true;
    SyncFolder(folder);
    return SplitOutcome::Succeeded;
}

}  // namespace lockvane
