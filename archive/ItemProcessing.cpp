// One pass over the item list: the progress totals, then the records and
// the trailer.
#include "archive/ItemProcessing.h"

#include <sys/stat.h>

#include "archive/ArchiveOutput.h"
#include "archive/FolderWalk.h"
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
        ++totals.filesTotal;
        totals.bytesTotal += file.size;
    }
    void VisitMessage(const std::string&, const std::string&, MessageIcon, bool) override {}
    void VisitNotice(const std::string&) override {}
    bool Stopped() const override { return false; }
    JobProgress totals;
};

}  // namespace

ItemsResult EncryptListedItems(CMessageHost& host, const ItemsRequest& request, CProgressObserver* progress) {
    // One key and token serve every record of the archive.
    CArchiveKey key(request.passphrase);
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

    CCountingVisitor counting;
    if (progress) {
        WalkListedItems(request.items, walk, counting);
        progress->ReportProgress(counting.totals);
    }

    SealSettings settings;
    settings.key = &key;
    settings.compress = request.compress;
    // Records too large to wait in memory go beside the archive.
    settings.spillFolder = FolderOf(request.archivePath);
    settings.stagingFolder = request.workingFolder.empty() ? settings.spillFolder : request.workingFolder;
    settings.threads = request.threads > 0 ? request.threads : RecordThreadCount();
    ItemsResult result;
    {
        CRecordPipeline pipeline(host, archive, settings, progress, counting.totals);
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
    }
    g_recordCount = result.records;
    if (result.outcome != ItemsOutcome::Succeeded) return result;
    // A stop asked for during the last file is honoured too.
    if (progress && progress->IsCancelRequested()) {
        result.outcome = ItemsOutcome::Cancelled;
        return result;
    }

    if (!archive.AppendTrailer(result.records, request.compress)) {
        host.ShowMessage("Unable to write to the archive : " + request.archivePath, kEncryptionCaption,
                         MessageIcon::Error);
        result.outcome = ItemsOutcome::OutputFailed;
        return result;
    }
    if (result.records == 0) result.outcome = ItemsOutcome::NothingFound;
    return result;
}

}  // namespace lockvane
