// One pass over the item list: the progress totals, then the records and
// the trailer.
#include "archive/ItemProcessing.h"

#include <algorithm>
#include <cstdint>
#include <sys/stat.h>

#include "archive/ArchiveOutput.h"
#include "archive/FolderWalk.h"
#include "archive/Format2Sealing.h"
#include "archive/RecordPipeline.h"
#include "format/ArchiveFormat.h"
#include "platform/FileUtil.h"

namespace lockvane {

uint32_t g_recordCount = 0;

namespace {

// The stat-only pass that sizes the progress totals.
class CCountingVisitor final : public CItemVisitor {
public:
    void VisitFile(const WalkedFile& file) override {
        if (file.kind != WalkedKind::File) return;  // folders and links hold no data
        ++totals.filesTotal;
        totals.bytesTotal += file.size;
    }
    void VisitMessage(const std::string&, const std::string&, MessageIcon, bool) override {}
    void VisitNotice(const std::string&) override {}
    bool Stopped() const override { return false; }
    JobProgress totals;
};

// Seals what the walk finds through `sealer`, in walk order.
ItemsResult SealWalk(CMessageHost& host, CArchiveOutput& archive, CEntrySealer& sealer, int threads,
                     const ItemsRequest& request, const WalkOptions& walk, CProgressObserver* progress,
                     const JobProgress& totals) {
    ItemsResult result;
    CRecordPipeline pipeline(host, archive, sealer, threads, progress, totals);
    WalkListedItems(request.items, walk, pipeline);
    pipeline.Drain();
    result.records = pipeline.RecordsWritten();
    result.filesLeftOut = pipeline.FilesLeftOut();
    switch (pipeline.Stop()) {
        case SealStop::Cancelled: result.outcome = ItemsOutcome::Cancelled; break;
        case SealStop::ListedFailed: result.outcome = ItemsOutcome::Failed; break;
        case SealStop::OutputFailed: result.outcome = ItemsOutcome::OutputFailed; break;
        case SealStop::None: result.outcome = ItemsOutcome::Succeeded; break;
    }
    // A stop asked for during the last file is honoured too.
    if (result.outcome == ItemsOutcome::Succeeded && progress && progress->IsCancelRequested())
        result.outcome = ItemsOutcome::Cancelled;
    return result;
}

void ShowWriteFailure(CMessageHost& host, const ItemsRequest& request) {
    host.ShowMessage("Unable to write to the archive : " + request.archivePath, kEncryptionCaption,
                     MessageIcon::Error);
}

ItemsResult SealClassic(CMessageHost& host, CArchiveOutput& archive, const ItemsRequest& request,
                        const WalkOptions& walk, CProgressObserver* progress, const JobProgress& totals) {
    // One key and token serve every record of the archive.
    CArchiveKey key(request.passphrase);
    SealSettings settings;
    settings.key = &key;
    settings.compress = request.compress;
    // Records too large to wait in memory go beside the archive.
    settings.spillFolder = FolderOf(request.archivePath);
    settings.stagingFolder = request.workingFolder.empty() ? settings.spillFolder : request.workingFolder;
    settings.threads = request.threads > 0 ? request.threads : RecordThreadCount();
    CClassicSealer sealer(settings);
    ItemsResult result = SealWalk(host, archive, sealer, settings.threads, request, walk, progress, totals);
    if (result.outcome != ItemsOutcome::Succeeded) return result;

    if (!archive.AppendTrailer(result.records, request.compress)) {
        ShowWriteFailure(host, request);
        result.outcome = ItemsOutcome::OutputFailed;
        return result;
    }
    if (result.records == 0) result.outcome = ItemsOutcome::NothingFound;
    return result;
}

// The memory Argon2id asks for, as a user reads it.
std::string MemoryText(uint64_t bytes) {
    if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string((bytes + 1023) >> 10) + " KiB";
}

ItemsResult SealFormat2(CMessageHost& host, CArchiveOutput& archive, const ItemsRequest& request,
                        const WalkOptions& walk, CProgressObserver* progress, const JobProgress& totals) {
    if (!InitFormat2Crypto()) {
        host.ShowMessage("Unable to start the encryption library", kEncryptionCaption, MessageIcon::Error);
        return {ItemsOutcome::Failed};
    }
    // The header right after the stub: a fresh salt and index nonce, and
    // the cost the key derivation is asked for (a reader derives with it).
    const Format2Header header = NewFormat2Header(request.cost);
    uint8_t headerBytes[kF2HeaderSize];
    EncodeFormat2Header(header, headerBytes);
    // One derivation per run; every file's key and the index key come
    // from this master key.
    CFormat2Key master;
    if (!DeriveFormat2Master(request.passphrase, header, master)) {
        host.ShowMessage("Not enough memory to derive the key from the passphrase (it needs " +
                             MemoryText(header.cost.memlimit) + ")",
                         kEncryptionCaption, MessageIcon::Error);
        return {ItemsOutcome::Failed};
    }
    // The derivation takes a while: a stop asked for meanwhile is honoured.
    if (progress && progress->IsCancelRequested()) return {ItemsOutcome::Cancelled};
    const off_t start = archive.End();
    archive.BeginRecord();
    if (!archive.Append(headerBytes, sizeof headerBytes)) {
        (void)archive.CutBack(start);
        ShowWriteFailure(host, request);
        return {ItemsOutcome::OutputFailed};
    }

    // Files sealed on this thread leave its compressor (and the last one's
    // window) cached; the run wipes it when it ends, however it ends.
    struct CReleaseCompressor {
        ~CReleaseCompressor() { ReleaseFormat2Compressor(); }
    } releaseCompressor;
    const int threads = request.threads > 0 ? request.threads : RecordThreadCount();
    // Streams too large to wait in memory go beside the archive.
    CFormat2Sealer sealer(master, request.compress, FolderOf(request.archivePath));
    ItemsResult result = SealWalk(host, archive, sealer, threads, request, walk, progress, totals);
    if (result.outcome != ItemsOutcome::Succeeded) return result;
    result.records = uint32_t(std::min<std::size_t>(sealer.Entries().size(), UINT32_MAX));
    // Folders (an empty one included) and links are content of their own.
    if (sealer.Entries().empty()) {
        result.outcome = ItemsOutcome::NothingFound;
        return result;
    }
    std::vector<uint8_t> tail = SealFormat2Index(sealer.Entries(), headerBytes, header, master,
                                                 kF2HeaderSize + sealer.DataBytes());
    const off_t indexStart = archive.End();
    if (!archive.Append(tail.data(), tail.size())) {
        (void)archive.CutBack(indexStart);
        ShowWriteFailure(host, request);
        result.outcome = ItemsOutcome::OutputFailed;
    }
    return result;
}

}  // namespace

ItemsResult EncryptListedItems(CMessageHost& host, const ItemsRequest& request, CProgressObserver* progress) {
    g_recordCount = 0;

    CArchiveOutput archive;
    struct stat archiveStat {};
    if (!archive.Open(request.archivePath) || ::fstat(archive.Fd(), &archiveStat) != 0) {
        host.ShowMessage("Unable to create " + request.archivePath, kEncryptionFileCaption, MessageIcon::Error);
        return {ItemsOutcome::OutputFailed, 0};
    }

    WalkOptions walk;
    walk.workingFolder = request.workingFolder;
    walk.excluded.push_back({archiveStat.st_dev, archiveStat.st_ino});
    for (const std::string& path : request.excludedPaths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) walk.excluded.push_back({st.st_dev, st.st_ino});
    }
    if (struct stat st {}; !request.replacedArchivePath.empty() && ::stat(request.replacedArchivePath.c_str(), &st) == 0)
        walk.replaced = ObjectId{st.st_dev, st.st_ino};
    walk.format2 = request.format == SealFormat::Format2;

    CCountingVisitor counting;
    if (progress) {
        WalkListedItems(request.items, walk, counting);
        progress->ReportProgress(counting.totals);
    }

    const ItemsResult result = walk.format2 ? SealFormat2(host, archive, request, walk, progress, counting.totals)
                                            : SealClassic(host, archive, request, walk, progress, counting.totals);
    g_recordCount = result.records;
    return result;
}

}  // namespace lockvane
