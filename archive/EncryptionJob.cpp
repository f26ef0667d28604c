// The encryption run, step by step.
#include "archive/EncryptionJob.h"

#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/ItemProcessing.h"
#include "archive/SplitArchive.h"
#include "format/ArchiveFormat.h"
#include "archive/UploadArchive.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/WorkingFolder.h"
#include "settings/SettingsStore.h"

namespace lockvane {
namespace {


// The destination must name an existing folder; one trailing '/' is allowed.
bool IsExistingFolder(std::string destination) {
    if (destination.size() > 1 && destination.back() == '/') destination.pop_back();
    return IsDirectory(destination);
}

void Reject(CJobHost& host, const char* text, const char* caption, MessageIcon icon) {
    host.ShowMessage(text, caption, icon);
}

// Puts the finished working archive at `target`, replacing what is there
// only once the new archive is complete and on disk; the archive runs as a
// program, so it is made executable. On the same file system it is simply
// moved there, which spares copying the whole archive.
bool PlaceArchive(const std::string& workingArchive, const std::string& target) {
    int fd = ::open(workingArchive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (synced && ::rename(workingArchive.c_str(), target.c_str()) == 0) return true;
    if (!CopyFileReplacing(workingArchive, target)) return false;
    return ::chmod(target.c_str(), 0755) == 0;
}

// A hidden name beside `finalPath` for an archive that is only split from.
std::string SplitSourcePath(const std::string& destination) {
    return destination + "/." + kDefaultArchiveName + "." + std::to_string(::getpid()) + ".split";
}

JobOutcome RunJob(const EncryptionJobRequest& request, CJobHost& host) {
    const std::string passphrase = Trim(request.passphrase);
    const std::string destination = Trim(request.destination);

    if (passphrase.empty()) {
        Reject(host, "Password should not be empty", kEncryptionCaption, MessageIcon::Error);
        host.FocusField(JobField::Passphrase, false);
        return JobOutcome::Rejected;
    }
    // Taken over even if the run goes no further.
    g_passphrase = passphrase;

    if (request.items.empty()) {
        Reject(host, "No items are found to encrypt", kEncryptionCaption, MessageIcon::Error);
        return JobOutcome::Rejected;
    }
    if (destination.empty()) {
        Reject(host, "Destination path should not be empty", kEncryptionCaption, MessageIcon::Error);
        host.FocusField(JobField::Destination, true);
        return JobOutcome::Rejected;
    }
    if (!IsExistingFolder(destination)) {
        Reject(host, "Please choose the correct destination path", kEncryptionCaption, MessageIcon::Error);
        host.FocusField(JobField::Destination, true);
        return JobOutcome::Rejected;
    }
    if (passphrase.size() < kMinPassphraseLength || passphrase.size() > kMaxPassphraseLength) {
        Reject(host, "Password should be a minimum of 6 characters.", kProductCaption, MessageIcon::Information);
        host.FocusField(JobField::Passphrase, false);
        return JobOutcome::Rejected;
    }

    const std::string mergerDestination = destination + "/" + kMergerFileName;
    std::string archivePath;
    if (request.splitArchive) {
        archivePath = destination + "/" + kDefaultArchiveName;
    } else {
        std::optional<std::string> chosen = host.ConfirmArchivePath(destination);
        if (!chosen || chosen->empty()) return JobOutcome::Cancelled;
        archivePath = *chosen;
    }

    const std::string stubPath = ReadInstalledPath("ExePath");
    const std::string mergerPath = ReadInstalledPath("MergePath");

    // Everything from here on is undone by the working folder's removal.
    CWorkingFolder work;
    bool haveFolder = work.Create();
    const std::string workingArchive = work.Path() + "/" + kStubProgramName;
    const std::string workingMerger = work.Path() + "/" + kMergerProgramName;

    if (!haveFolder || stubPath.empty() || !CopyFileReplacing(stubPath, workingArchive)) {
        host.ShowMessage("Problem in finding the decryption archive", kEncryptionCaption, MessageIcon::Error);
        return JobOutcome::SetupFailed;
    }
    if (mergerPath.empty() || !CopyFileReplacing(mergerPath, workingMerger)) {
        host.ShowMessage("Problem in finding the Merge archive", kEncryptionCaption, MessageIcon::Error);
        return JobOutcome::SetupFailed;
    }

    ItemsRequest items;
    items.passphrase = passphrase;
    items.items = request.items;
    items.compress = request.compress;
    items.archivePath = workingArchive;
    items.workingFolder = work.Path();
    // An earlier archive of the same name inside a listed folder is about to
    // be replaced: it must not be read into the new one.
    items.excludedPaths = {archivePath};
    host.BeginWait();
    const ItemsResult sealed = EncryptListedItems(host, items, &host);
    host.EndWait();
    switch (sealed.outcome) {
        case ItemsOutcome::Succeeded: break;
        case ItemsOutcome::Cancelled: return JobOutcome::Cancelled;
        case ItemsOutcome::OutputFailed: return JobOutcome::OutputFailed;
        case ItemsOutcome::NothingFound:
        case ItemsOutcome::Failed: return JobOutcome::ItemsFailed;
    }

    if (request.splitArchive) {
        // Split from a name of our own, so that an unrelated file called
        // EncryptionArchive.exe in the destination survives the run.
        const std::string splitSource = SplitSourcePath(destination);
        if (!PlaceArchive(workingArchive, splitSource)) {
            ::unlink(splitSource.c_str());
            host.ShowMessage("Unable to write the archive : " + archivePath, kEncryptionCaption, MessageIcon::Error);
            return JobOutcome::OutputFailed;
        }
        if (!SplitArchive(host, splitSource, workingMerger, mergerDestination, request.splitSizeKB,
                          request.splitBaseName)) {
            // Keep the whole archive for the user where that replaces nothing.
            if (::link(splitSource.c_str(), archivePath.c_str()) != 0) {
                // The name is taken (or the folder refuses); the split's own
                // message has told the user what went wrong.
            }
            ::unlink(splitSource.c_str());
            return JobOutcome::OutputFailed;
        }
        ::unlink(splitSource.c_str());
    } else if (!PlaceArchive(workingArchive, archivePath)) {
        host.ShowMessage("Unable to write the archive : " + archivePath, kEncryptionCaption, MessageIcon::Error);
        return JobOutcome::OutputFailed;
    }
    ::unlink(workingArchive.c_str());

    if (request.upload && !request.splitArchive) {
        if (!UploadArchive(host, archivePath, request.ftpHost, request.ftpUserName, request.ftpPassword,
                           request.ftpDirectory))
            return JobOutcome::UploadFailed;
    }

    work.Remove();
    host.ShowMessage("Encrypted successfully", kApplicationName, MessageIcon::None);
    host.FocusField(JobField::Passphrase, false);
    return JobOutcome::Succeeded;
}

}  // namespace

JobOutcome RunEncryptionJob(const EncryptionJobRequest& request, CJobHost& host) {
    // Nothing escapes a run: whatever went wrong becomes one message and a
    // failed run, and the working folder goes with the stack.
    try {
        return RunJob(request, host);
    } catch (const std::bad_alloc&) {
        host.ShowMessage("Not enough memory to finish the encryption", kEncryptionCaption, MessageIcon::Error);
    } catch (const std::exception& e) {
        host.ShowMessage(std::string("The encryption stopped: ") + e.what(), kEncryptionCaption, MessageIcon::Error);
    }
    return JobOutcome::OutputFailed;
}

}  // namespace lockvane
