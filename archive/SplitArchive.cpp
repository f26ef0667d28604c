// Splitting the finished archive into pieces and completing the merger.
#include "archive/SplitArchive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "format/PieceTable.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace lockvane {
namespace {


bool Refuse(CMessageHost& host, const std::string& why) {
    host.ShowMessage("Unable to split the archive: " + why, kEncryptionCaption, MessageIcon::Error);
    return false;
}

std::string Reason(int error) { return std::string(" (") + std::strerror(error) + ")"; }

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

// What a failed split must take back: the pieces written so far and the
// entries appended to the working merger. Dismissed once the split is done.
class CSplitUndo {
public:
    CSplitUndo(std::string mergerPath, FilePtr& merger, off_t mergerSize)
        : m_strMergerPath(std::move(mergerPath)), m_merger(merger), m_nMergerSize(mergerSize) {}
    ~CSplitUndo() {
        if (m_bDismissed) return;
        for (const auto& piece : m_pieces) ::unlink(piece.c_str());
        // Close first: a buffered entry flushed later would land after the cut.
        m_merger.reset();
        if (::truncate(m_strMergerPath.c_str(), m_nMergerSize) != 0) {
            // The job removes its working merger anyway; nothing more to do.
        }
    }
    CSplitUndo(const CSplitUndo&) = delete;
    CSplitUndo& operator=(const CSplitUndo&) = delete;

    void AddPiece(const std::string& path) { m_pieces.push_back(path); }
    void Dismiss() { m_bDismissed = true; }

private:
    std::string m_strMergerPath;
    FilePtr& m_merger;
    off_t m_nMergerSize;
    std::vector<std::string> m_pieces;
    bool m_bDismissed = false;
};

}  // namespace

bool SplitArchive(CMessageHost& host, const std::string& archivePath, const std::string& workingMerger,
                  const std::string& mergerDestination, int32_t splitSizeKB, const std::string& splitBaseName) {
    // The Options menu can turn splitting on with an empty split page; a
    // split into one-byte pieces named "1_.exe"... helps nobody.
    if (splitSizeKB <= 0)
        return Refuse(host, "the piece size is not set (it must be at least 1 KB)");
    if (splitBaseName.empty()) return Refuse(host, "the base name of the pieces is not set");
    const int64_t pieceSize = int64_t(splitSizeKB) * 1024 + 1;
    if (pieceSize > INT32_MAX)
        return Refuse(host, "a piece size of " + std::to_string(splitSizeKB) + " KB is too large");
    if (!IsValidPieceName(MakePieceName(1, splitBaseName)))
        return Refuse(host, "\"" + splitBaseName + "\" cannot be used in a file name");

    FilePtr in = OpenFile(archivePath, "rb");
    if (!in) return Refuse(host, "cannot read " + archivePath + Reason(errno));
    struct stat st {};
    if (::fstat(::fileno(in.get()), &st) != 0) return Refuse(host, "cannot read " + archivePath + Reason(errno));
    if (!S_ISREG(st.st_mode)) return Refuse(host, "cannot read " + archivePath + Reason(EISDIR));
    const int64_t archiveSize = st.st_size;

    // A read that fills a whole piece is followed by another, so a size that
    // is an exact multiple of the piece size ends with an empty piece.
    const int64_t count = archiveSize / pieceSize + 1;
    if (count > kMaxPieceCount)
        return Refuse(host, "it would make " + std::to_string(count) +
                                " pieces; choose a larger piece size");
    const std::string lastName = MakePieceName(count, splitBaseName);
    if (lastName.size() > kMaxPieceNameLength)
        return Refuse(host, "the piece name " + lastName + " is too long");
    uint64_t entriesLength = 0;
    for (int64_t i = 1; i <= count; ++i) entriesLength += 4 + MakePieceName(i, splitBaseName).size();
    if (entriesLength > kMaxPieceTableLength)
        return Refuse(host, "the list of pieces would be too long; choose a larger piece size");

    // Never let a piece replace one of this split's own inputs or outputs.
    const std::string folder = ParentFolderOf(archivePath);
    auto isPiecePath = [&](const std::string& path) {
        if (ParentFolderOf(path) != folder) return false;
        int64_t n = PieceNumberOf(BareName(path), splitBaseName);
        return n >= 1 && n <= count;
    };
    for (const std::string* path : {&archivePath, &workingMerger, &mergerDestination}) {
        if (isPiecePath(*path)) return Refuse(host, *path + " would be replaced by one of the pieces");
    }
    if (mergerDestination == archivePath || mergerDestination == workingMerger)
        return Refuse(host, "the merger cannot be written to " + mergerDestination);

    // The working merger must already be there: appending must not create it.
    int mergerFd = ::open(workingMerger.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (mergerFd < 0) return Refuse(host, "cannot write " + workingMerger + Reason(errno));
    FilePtr merger(::fdopen(mergerFd, "ab"));
    if (!merger) {
        int error = errno;
        ::close(mergerFd);
        return Refuse(host, "cannot write " + workingMerger + Reason(error));
    }
    struct stat mst {};
    if (::fstat(mergerFd, &mst) != 0) return Refuse(host, "cannot write " + workingMerger + Reason(errno));
    if (!S_ISREG(mst.st_mode)) return Refuse(host, "cannot write " + workingMerger + Reason(EISDIR));
    CSplitUndo undo(workingMerger, merger, mst.st_size);

    std::vector<uint8_t> buffer(kSplitBufferSize);
    int64_t remaining = archiveSize;
    for (int64_t number = 1; number <= count; ++number) {
        const std::string name = MakePieceName(number, splitBaseName);
        const std::string path = folder + name;

        CAtomicFile piece;
        if (!piece.Open(path)) return Refuse(host, "cannot write " + path + Reason(errno));
        int64_t pieceLeft = std::min(pieceSize, remaining);
        while (pieceLeft > 0) {
            std::size_t want = std::size_t(std::min<int64_t>(pieceLeft, int64_t(buffer.size())));
            std::size_t got = ReadFully(in.get(), buffer.data(), want);
            if (got != want)
                return Refuse(host, "cannot read " + archivePath +
                                        (std::ferror(in.get()) ? Reason(EIO) : " (it became shorter)"));
            if (std::fwrite(buffer.data(), 1, got, piece.Stream()) != got)
                return Refuse(host, "cannot write " + path + Reason(errno));
            pieceLeft -= int64_t(got);
            remaining -= int64_t(got);
        }
        if (!piece.Commit(0644)) return Refuse(host, "cannot write " + path + Reason(errno));
        undo.AddPiece(path);

        auto entry = EncodePieceEntry(name);
        if (std::fwrite(entry.data(), 1, entry.size(), merger.get()) != entry.size())
            return Refuse(host, "cannot write " + workingMerger + Reason(errno));
    }
    in.reset();

    auto footer = EncodePieceFooter(uint32_t(entriesLength), uint32_t(count));
    if (std::fwrite(footer.data(), 1, footer.size(), merger.get()) != footer.size() ||
        std::fflush(merger.get()) != 0)
        return Refuse(host, "cannot write " + workingMerger + Reason(errno));
    // The recipient runs it; the copy below keeps these permission bits.
    if (::fchmod(mergerFd, 0755) != 0) return Refuse(host, "cannot write " + workingMerger + Reason(errno));
    if (std::fclose(merger.release()) != 0) return Refuse(host, "cannot write " + workingMerger + Reason(errno));

    if (!CopyFileReplacing(workingMerger, mergerDestination))
        return Refuse(host, "cannot write " + mergerDestination + Reason(errno));
    undo.Dismiss();

    // The pieces and the merger are complete; a leftover archive is only clutter.
    if (::unlink(archivePath.c_str()) != 0)
        host.ShowMessage("The archive was split, but " + archivePath + " could not be deleted" + Reason(errno),
                         kEncryptionCaption, MessageIcon::Warning);
    return true;
}

}  // namespace lockvane
