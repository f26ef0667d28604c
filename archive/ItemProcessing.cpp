// The list loop and the folder walk of an encryption run.
#include "archive/ItemProcessing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/RecordWriter.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/WorkingFolder.h"

namespace lockvane {

uint32_t g_recordCount = 0;

namespace {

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

// One file met by the list loop or the walk, however it is reached. False
// when the run is to stop (cancelled); `ok` tells whether its record was
// written.
bool VisitFile(ItemRunState& state, const std::string& path, const std::string& archiveName,
               const struct stat* target, bool& ok) {
    ok = false;
    uint64_t size = (target && S_ISREG(target->st_mode)) ? uint64_t(target->st_size) : 0;
    if (state.bCounting) {
        ++state.progress.filesTotal;
        state.progress.bytesTotal += size;
        return true;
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
        if (!state.bCounting) state.pHost->ShowMessage(kFolderOpenText + folderPath, kEncryptionCaption, MessageIcon::Error);
        return false;
    }
    if (::fstat(::dirfd(dir.get()), &folderStat) != 0) return false;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0 && !state.bCounting) {
                state.pHost->ShowMessage(kFolderReadText + folderPath, kEncryptionCaption, MessageIcon::Error);
            }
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

    // Pass 0 only counts (for the progress totals); pass 1 encrypts.
    for (int pass = 0; pass < 2; ++pass) {
        state.bCounting = (pass == 0);
        if (state.bCounting && !progress) continue;
        if (!state.bCounting && progress) progress->ReportProgress(state.progress);
        for (const std::string& item : items) {
            std::string path = StripTrailingSlashes(item);
            struct stat st {};
            switch (ClassifyListed(state, path, st)) {
            case ListedKind::Missing:
                if (state.bCounting) break;
                host.ShowMessage(item + kNotPresentText, kApplicationName, MessageIcon::None);
                return kItemsFailed;
            case ListedKind::Skipped:
                break;
            case ListedKind::Folder:
                EncryptFolderTree(state, path, ListedName(path));
                if (state.bCancelled) return kItemsCancelled;
                break;
            case ListedKind::File: {
                bool ok = false;
                if (!VisitFile(state, item, ListedName(path), &st, ok)) return kItemsCancelled;
                if (!state.bCounting && !ok) return kItemsFailed;
                break;
            }
            }
        }
    }

    if (!AppendArchiveTrailer(host, archivePath, g_recordCount, compress)) return kItemsFailed;
    return g_recordCount > 0 ? kItemsSucceeded : kItemsFailed;
}

}  // namespace lockvane
