// The encryption run, step by step.
#include "archive/EncryptionJob.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/FolderWalk.h"
#include "archive/ItemProcessing.h"
#include "archive/RecipientPrograms.h"
#include "archive/SplitArchive.h"
#include "archive/UploadArchive.h"
#include "cipher/Cipher.h"
#include "format/ArchiveFormat.h"
#include "format/ArchiveReader.h"
#include "format/Format2.h"
#include "platform/FileUtil.h"
#include "format/ProgramMarker.h"
#include "platform/InstallLayout.h"
#include "platform/Io.h"
#include "platform/PassphraseInput.h"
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

// An archive made by us: the records and trailer read back from its end.
bool IsOurArchive(const std::string& path) {
    CArchiveFile file;
    if (!file.Open(path)) return false;
    ArchiveIndex index;
    std::string error;
    return ReadArchiveIndex(file, 0, index, error) == ArchiveStatus::Ok;
}

// Puts the finished working archive at `target`: executable (as the umask
// allows), synced, then renamed over it, so the target only ever holds a
// complete archive. Without `replace` nothing at `target` is replaced, not
// even a file that appeared there while the run was going (EEXIST).
bool PlaceArchive(int fd, const std::string& workingArchive, const std::string& target, bool replace) {
    if (io::Fchmod(fd, 0777 & ~CurrentUmask()) != 0 || io::Fsync(fd) != 0) return false;
    const int placed = replace ? io::Rename(workingArchive.c_str(), target.c_str())
                               : io::RenameNoReplace(workingArchive.c_str(), target.c_str());
    if (placed != 0) return false;
    SyncFolder(ParentFolderOf(target));
    return true;
}

// The run's working archive: a locked hidden file in the folder where the
// archive will live, so that placing it is a rename and its room is taken
// where the archive needs it. Removed unless it was put in place.
class CWorkingArchive {
public:
    ~CWorkingArchive() {
        if (!m_strPath.empty()) io::Unlink(m_strPath.c_str());
    }
    bool Create(const std::string& folder) {
        RemoveStaleTemporaries(folder);
        m_fd = CreateLockedTemporary(folder, m_strPath);
        return m_fd.Valid();
    }
    int Fd() const noexcept { return m_fd.Get(); }
    const std::string& Path() const noexcept { return m_strPath; }
    void Placed() noexcept { m_strPath.clear(); }

private:
    CFd m_fd;
    std::string m_strPath;
};

enum class StubCopy { Copied, NotFound, WriteFailed };

// Copies the installed stub into the working archive; errno is set when
// it was not copied. A stub that opens but cannot be copied is taken for a
// working archive that cannot be written (a full disk), not a missing stub.
StubCopy CopyStub(const std::string& stubPath, int to) {
    CFd stub(io::Open(stubPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!stub.Valid() || ::fstat(stub.Get(), &st) != 0) return StubCopy::NotFound;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return StubCopy::NotFound;
    }
    return CopyFdContents(stub.Get(), to) ? StubCopy::Copied : StubCopy::WriteFailed;
}

JobOutcome Cancelled(CJobHost& host) {
    host.ShowNotice("The encryption was cancelled; nothing was written", kEncryptionCaption);
    return JobOutcome::Cancelled;
}

// Wipes a copy of the passphrase when the run ends, however it ends.
class CWipeOnExit {
public:
    explicit CWipeOnExit(std::string& text) noexcept : m_text(text) {}
    ~CWipeOnExit() { SecureWipe(m_text.data(), m_text.size()); }
    CWipeOnExit(const CWipeOnExit&) = delete;
    CWipeOnExit& operator=(const CWipeOnExit&) = delete;
private:
    std::string& m_text;
};

// The passphrase's length rules: the classic cipher takes at most 56 bytes
// of key; format 2 derives its key from any length, up to the cap every
// passphrase reader has.
bool PassphraseLengthFits(const std::string& passphrase, SealFormat format) {
    if (passphrase.size() < kMinPassphraseLength) return false;
    return passphrase.size() <= (format == SealFormat::Format2 ? kMaxSecretInputLength : kMaxPassphraseLength);
}

JobOutcome RunJob(const EncryptionJobRequest& request, CJobHost& host) {
    std::string passphrase = Trim(request.passphrase);
    CWipeOnExit wipePassphrase(passphrase);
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
    if (request.format == SealFormat::Format2 && passphrase.size() > kMaxSecretInputLength) {
        host.ShowMessage("Password should be at most " + std::to_string(kMaxSecretInputLength) + " bytes.",
                         kProductCaption, MessageIcon::Information);
        host.FocusField(JobField::Passphrase, false);
        return JobOutcome::Rejected;
    }
    if (!PassphraseLengthFits(passphrase, request.format)) {
        Reject(host, "Password should be a minimum of 6 characters.", kProductCaption, MessageIcon::Information);
        host.FocusField(JobField::Passphrase, false);
        return JobOutcome::Rejected;
    }

    // Whatever can be known now is checked now, not after minutes of work.
    if (const std::string* missing = FirstMissingItem(request.items)) {
        host.ShowMessage(*missing + kNotPresentText, kApplicationName, MessageIcon::Warning);
        return JobOutcome::Rejected;
    }
    if (request.splitArchive) {
        if (std::string problem = SplitSettingsProblem(request.splitSizeKB, request.splitBaseName);
            !problem.empty()) {
            host.ShowMessage("Unable to split the archive: " + problem, kEncryptionCaption, MessageIcon::Error);
            return JobOutcome::Rejected;
        }
    } else if (request.upload && Trim(request.ftpHost).empty()) {
        host.ShowMessage("No FTP server is chosen for the upload: choose one in FTP Settings", kProductCaption,
                         MessageIcon::Error);
        return JobOutcome::Rejected;
    }

    // Another system's programs are checked before anything is asked.
    const RecipientPrograms recipient =
        FindRecipientPrograms(request.recipient, request.splitArchive,
                              request.format == SealFormat::Format2 ? kFormat2Name : kClassicFormatName);
    if (!recipient.problem.empty()) {
        host.ShowMessage(recipient.problem, kEncryptionCaption, MessageIcon::Error);
        return JobOutcome::SetupFailed;
    }

    const std::string folder = destination.size() > 1 && destination.back() == '/'
                                   ? destination.substr(0, destination.size() - 1)
                                   : destination;
    const std::string mergerDestination = destination + "/" + kMergerFileName;
    std::string archivePath;
    bool replace = false;
    if (request.splitArchive) {
        // Earlier pieces and merger are replaced only when the user agrees.
        archivePath = destination + "/" + kDefaultArchiveName;
        std::vector<std::string> earlier = ExistingSplitOutputs(folder, mergerDestination, request.splitBaseName);
        if (!earlier.empty() && !host.ConfirmReplaceSplitOutputs(earlier)) return JobOutcome::Cancelled;
    } else {
        std::optional<std::string> chosen = host.ConfirmArchivePath(destination);
        if (!chosen || chosen->empty()) return JobOutcome::Cancelled;
        archivePath = *chosen;
        // The save dialog asked before naming an existing file.
        struct stat st {};
        replace = ::lstat(archivePath.c_str(), &st) == 0;
    }
    const std::string archiveFolder = FolderOf(archivePath);

    const std::string& stubPath = recipient.stubPath;
    const std::string& mergerPath = recipient.mergerPath;

    // Everything from here on is undone when the run ends without success.
    CWorkingFolder work;
    CWorkingArchive workingArchive;
    if (!work.Create()) {
        host.ShowMessage("Unable to make a working folder in " + TemporaryFolderBase() + ErrorReason(errno),
                         kEncryptionCaption, MessageIcon::Error);
        return JobOutcome::SetupFailed;
    }
    if (!workingArchive.Create(archiveFolder)) {
        host.ShowMessage("Unable to write the archive : " + archivePath + ErrorReason(errno), kEncryptionCaption,
                         MessageIcon::Error);
        return JobOutcome::OutputFailed;
    }
    switch (stubPath.empty() ? StubCopy::NotFound : CopyStub(stubPath, workingArchive.Fd())) {
        case StubCopy::Copied: break;
        case StubCopy::NotFound:
            host.ShowMessage("Problem in finding the decryption archive", kEncryptionCaption, MessageIcon::Error);
            return JobOutcome::SetupFailed;
        case StubCopy::WriteFailed:
            host.ShowMessage("Unable to write the archive : " + archivePath + ErrorReason(errno), kEncryptionCaption,
                             MessageIcon::Error);
            return JobOutcome::OutputFailed;
    }
    const std::string workingMerger = work.Path() + "/" + kMergerProgramName;
    if (recipient.needsMerger) {
        if (mergerPath.empty() || FileSize(mergerPath) < 0 || ::access(mergerPath.c_str(), R_OK) != 0) {
            host.ShowMessage("Problem in finding the Merge archive", kEncryptionCaption, MessageIcon::Error);
            return JobOutcome::SetupFailed;
        }
        // The merger is there: a copy that fails is the working folder's fault.
        if (!CopyFileReplacing(mergerPath, workingMerger)) {
            host.ShowMessage("Unable to write in the working folder " + work.Path() + ErrorReason(errno),
                             kEncryptionCaption, MessageIcon::Error);
            return JobOutcome::SetupFailed;
        }
    }

    ItemsRequest items;
    items.passphrase = passphrase;
    CWipeOnExit wipeItemsPassphrase(items.passphrase);
    items.format = request.format;
    items.cost = request.cost;
    items.items = request.items;
    items.compress = request.compress;
    items.archivePath = workingArchive.Path();
    items.workingFolder = work.Path();
    // An earlier archive of ours at the archive's path is about to be
    // replaced by this one: sealing it into the new one would nest every
    // earlier run. Any other file there is the user's and is sealed first.
    if (!request.splitArchive && replace && IsOurArchive(archivePath)) items.replacedArchivePath = archivePath;
    if (request.recipient == kWindowsX86_64) {
        // Told before the work starts, while the sender can still rename.
        WalkOptions walk;
        walk.workingFolder = work.Path();
        if (struct stat st {}; ::fstat(workingArchive.Fd(), &st) == 0) walk.excluded.push_back({st.st_dev, st.st_ino});
        if (struct stat st {}; !items.replacedArchivePath.empty() && ::stat(items.replacedArchivePath.c_str(), &st) == 0)
            walk.replaced = ObjectId{st.st_dev, st.st_ino};
        (void)WarnAboutWindowsNames(host, request.items, walk);
    }
    host.BeginWait();
    const ItemsResult sealed = EncryptListedItems(host, items, &host);
    host.EndWait();
    switch (sealed.outcome) {
        case ItemsOutcome::Succeeded: break;
        case ItemsOutcome::Cancelled: return Cancelled(host);
        case ItemsOutcome::OutputFailed: return JobOutcome::OutputFailed;
        case ItemsOutcome::NothingFound:
            host.ShowMessage("There is nothing to encrypt: the listed folders hold no files", kEncryptionCaption,
                             MessageIcon::Error);
            return JobOutcome::ItemsFailed;
        case ItemsOutcome::Failed: return JobOutcome::ItemsFailed;
    }
    if (host.IsCancelRequested()) return Cancelled(host);

    if (request.splitArchive) {
        switch (SplitArchive(host, workingArchive.Path(), folder, workingMerger, mergerDestination,
                             request.splitSizeKB, request.splitBaseName, &host)) {
            case SplitOutcome::Succeeded: break;
            case SplitOutcome::Cancelled: return Cancelled(host);
            case SplitOutcome::Failed: return JobOutcome::OutputFailed;
        }
    } else if (!PlaceArchive(workingArchive.Fd(), workingArchive.Path(), archivePath, replace)) {
        if (errno == EEXIST) {
            host.ShowMessage("A file named " + archivePath +
                                 " appeared while the archive was being made; it was kept, and the new archive "
                                 "was not saved",
                             kEncryptionCaption, MessageIcon::Error);
        } else {
            host.ShowMessage("Unable to write the archive : " + archivePath + ErrorReason(errno), kEncryptionCaption,
                             MessageIcon::Error);
        }
        return JobOutcome::OutputFailed;
    } else {
        workingArchive.Placed();
    }

    if (request.upload && !request.splitArchive) {
        switch (UploadArchive(host, archivePath, request.ftpHost, request.ftpUserName, request.ftpPassword,
                              request.ftpDirectory, request.ftpSecurity, &host)) {
            case UploadResult::Succeeded: break;
            case UploadResult::Cancelled:
                // The archive is complete and in place; only the upload stopped.
                host.ShowNotice("The upload was cancelled; the archive is kept at " + archivePath,
                                kEncryptionCaption);
                return JobOutcome::Cancelled;
            case UploadResult::Failed: return JobOutcome::UploadFailed;
        }
    }

    work.Remove();
    host.ShowMessage(kEncryptedSuccessfully, kApplicationName, MessageIcon::None);
    host.FocusField(JobField::Passphrase, false);
    if (sealed.filesLeftOut > 0) {
        host.ShowNotice(std::to_string(sealed.filesLeftOut) +
                            (sealed.filesLeftOut == 1 ? " file" : " files") + " could not be sealed; see above",
                        kEncryptionCaption);
        return JobOutcome::FilesLeftOut;
    }
    return JobOutcome::Succeeded;
}

}  // namespace

JobOutcome RunEncryptionJob(const EncryptionJobRequest& request, CJobHost& host) {
    // Nothing escapes a run: whatever went wrong becomes one message and a
    // failed run, and the working files go with the stack.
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
