// The extraction folder on POSIX: descriptor-relative folder walks and
// atomic output files.
#include "stub/TargetFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

// Flags for every folder opened below the target. O_NOFOLLOW makes the open fail when the last
// component is a symbolic link. O_DIRECTORY makes it fail when the entry is not a folder.
// O_CLOEXEC keeps the descriptor out of child processes.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `dirFd` could not be opened as a folder, in words.
std::string FolderProblem(int dirFd, const std::string& name, const std::string& shown, int error) {
    // Runs only after an open has failed. A look at the entry itself, without following links,
    // chooses the wording: a link or a non-folder gets its own message. A missing entry, or a
    // failed fstatat, falls through to the text built from `error`, which the caller captured
    // before fstatat could change errno.
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return "\"" + shown + "\" is a symbolic link; nothing is written through links";
        if (!S_ISDIR(st.st_mode)) return "\"" + shown + "\" is a file where a folder is needed";
    }
    return "cannot open the folder \"" + shown + "\"" + ErrorReason(error);
}

struct timespec ToTimespec(const StoredTime& time) {
    struct timespec t {};
    t.tv_sec = time_t(time.nSeconds);
    t.tv_nsec = long(time.nNanoseconds);
    return t;
}

// Access time left alone, modification time as stored.
void EntryTimes(const StoredTime& time, struct timespec times[2]) {
    // times[0] is the access time for utimensat and futimens. UTIME_OMIT in tv_nsec tells the
    // kernel to leave it unchanged, so the tv_sec value is ignored. times[1] is the modification
    // time.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = ToTimespec(time);
}

// The CFolder takes ownership of the descriptor and closes it in Reset. A -1 from a failed open
// gives an invalid CFolder, and callers read errno right after this call.
CFolder FromFd(int fd) {
    CFolder folder;
    folder.m_nFd = fd;
    return folder;
}

}  // namespace

// Whatever this folder held is closed first. The source is then set to -1 so that only one object
// ever closes the descriptor. Self-assignment is skipped so the descriptor is not closed under
// itself.
CFolder& CFolder::operator=(CFolder&& other) noexcept {
    if (this != &other) {
        Reset();
        m_nFd = other.m_nFd;
        other.m_nFd = -1;
    }
    return *this;
}

bool CFolder::Valid() const noexcept { return m_nFd >= 0; }

// Closing only a non-negative descriptor and then storing -1 makes a second call do nothing.
void CFolder::Reset() noexcept {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = -1;
}

// Links in the target path are followed here, since O_NOFOLLOW is not used. A missing target is
// not an error: exists becomes false and true is returned, so the caller can plan against a target
// that is not there yet.
bool CTargetFolder::OpenExisting(const std::string& path, bool& exists, std::string& error) {
    m_strPath = path;
    m_folder = FromFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    exists = m_folder.Valid();
    // errno is read only when the open failed; when exists is true, the || short-circuits before
    // it.
    if (exists || errno == ENOENT) return true;
    error = errno == ENOTDIR ? "\"" + path + "\" is not a folder" : "cannot open \"" + path + "\"" + ErrorReason(errno);
    return false;
}

bool CTargetFolder::OpenOrCreate(const std::string& path, std::string& error) {
    m_strPath = path;
    // The target itself is the user's choice, so links in its own path are
    // followed like any command would; only what lies below it is guarded.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        // EEXIST is passed over whether the entry is a folder or a file. A file at the final path
        // is caught by the open below as ENOTDIR, and a file higher up makes the next mkdir fail.
        // The 0777 mode is reduced by the umask.
        if (::mkdir(prefix.c_str(), 0777) == 0) {
            m_created.push_back(prefix);
        } else if (errno != EEXIST) {
            error = "cannot create the folder \"" + prefix + "\"" + ErrorReason(errno);
            return false;
        }
    }
    m_folder = FromFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_folder.Valid()) {
        error = errno == ENOTDIR ? "\"" + path + "\" is not a folder" : "cannot open \"" + path + "\"" + ErrorReason(errno);
        return false;
    }
    return true;
}

// The recorded folders are removed deepest first. rmdir fails on a folder that is not empty, and
// every shallower folder contains the one that failed, so the loop stops at the first failure. The
// list is cleared either way, so a second call does nothing.
void CTargetFolder::RemoveCreatedIfEmpty() noexcept {
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it)
        if (::rmdir(it->c_str()) != 0) break;
    m_created.clear();
}


// Walks down from the target descriptor one openat at a time, never through a link, and only
// reports: problems are appended rather than returned as failure, so every problem in a plan can
// be gathered. Nothing is created.
void CTargetFolder::CheckPlannedFile(const std::vector<std::string>& folders, const std::string& fileName,
                                     bool overwrite, std::vector<std::string>& problems) const {
    if (!m_folder.Valid()) return;  // a target that isn't there yet holds nothing in the way
    // `parts` holds the folders plus the file name so that Shown can be given a count of
    // components up to the entry in question.
    std::vector<std::string> parts = folders;
    parts.push_back(fileName);
    CFd current;
    // `at` starts as the target's own descriptor, which this walk does not own. `current` keeps
    // the deepest opened folder alive while `at` refers to it.
    int at = m_folder.m_nFd;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        CFd next(::openat(at, parts[i].c_str(), kFolderFlags));
        if (!next.Valid()) {
            // Everything below a missing folder is missing too, so nothing there can be in the
            // way.
            if (errno == ENOENT) return;  // made fresh when extracting
            problems.push_back(FolderProblem(at, parts[i], Shown(parts, i + 1), errno));
            return;
        }
        current = std::move(next);
        at = current.Get();
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link at the file's name count as the link itself, that is, as an
    // existing entry that is not a folder.
    if (::fstatat(at, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) problems.push_back("cannot check \"" + Shown(parts, parts.size()) + "\"" + ErrorReason(errno));
        return;
    }
    // An existing folder is always a problem. Any other existing entry is a problem only when
    // overwrite is off.
    if (S_ISDIR(st.st_mode))
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" is a folder where a file is to be written");
    else if (!overwrite)
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" already exists (--overwrite replaces it)");
}

// Same walk as CheckPlannedFile but with no final file. A missing folder ends the check quietly
// because extraction will create it.
void CTargetFolder::CheckPlannedFolder(const std::vector<std::string>& folders, std::vector<std::string>& problems) const {
    if (!m_folder.Valid()) return;
    CFd current;
    int at = m_folder.m_nFd;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        CFd next(::openat(at, folders[i].c_str(), kFolderFlags));
        if (!next.Valid()) {
            if (errno != ENOENT) problems.push_back(FolderProblem(at, folders[i], Shown(folders, i + 1), errno));
            return;
        }
        current = std::move(next);
        at = current.Get();
    }
}

CFolder CTargetFolder::OpenFolder(const std::vector<std::string>& folders, std::string& error) const {
    // The target descriptor is duplicated so that the returned folder owns its own copy, even for
    // an empty `folders`. Closing that copy leaves m_folder open.
    CFd current(::fcntl(m_folder.m_nFd, F_DUPFD_CLOEXEC, 0));
    if (!current.Valid()) {
        error = "cannot open \"" + m_strPath + "\"" + ErrorReason(errno);
        return CFolder();
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string& part = folders[i];
        CFd next(::openat(current.Get(), part.c_str(), kFolderFlags));
        // Only ENOENT leads to creation. A link, a file or any other failure goes straight to
        // FolderProblem below.
        if (!next.Valid() && errno == ENOENT) {
            // EEXIST is accepted because the folder may have been made by someone else between the
            // open and the mkdirat; the re-open then decides.
            if (::mkdirat(current.Get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                error = "cannot create the folder \"" + Shown(folders, i + 1) + "\"" + ErrorReason(errno);
                return CFolder();
            }
            // Opened again with O_NOFOLLOW, so a link swapped in meanwhile is refused.
            next = CFd(::openat(current.Get(), part.c_str(), kFolderFlags));
        }
        // Reached when the first open failed for a reason other than ENOENT, or when the re-open
        // failed. errno still comes from that last openat.
        if (!next.Valid()) {
            error = FolderProblem(current.Get(), part, Shown(folders, i + 1), errno);
            return CFolder();
        }
        current = std::move(next);
    }
    // Release hands the descriptor over to the CFolder without closing it.
    return FromFd(current.Release());
}

namespace {


// Device and inode identify one file object. Comparing a descriptor's fstat with the name's
// fstatat shows whether the name still refers to what is held.
bool SameFile(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string NewTemporaryName() {
    static unsigned s_nCounter = 0;
    uint64_t random = 0;
    // getrandom with GRND_NONBLOCK can fail or return fewer bytes when no entropy is ready yet. In
    // that case the process id in the high half is mixed with a per-process counter scaled by a
    // fixed constant, so successive calls in one process give different values.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random))
        random = (uint64_t(::getpid()) << 32) ^ (uint64_t(++s_nCounter) * 0x9E3779B97F4A7C15ull);
    return UnsealingTemporaryName(random);
}

// Empties and removes a staging folder we hold (locked) as `fd`. It only
// ever holds plain files of ours; anything else found there stays, and so
// does the folder.
void RemoveStagingFolder(int parentFd, const std::string& name, int fd) {
    // fdopendir takes over the descriptor it is given and closedir closes it. A separate
    // descriptor for "." is therefore opened, so that `fd`, which holds the lock and serves
    // unlinkat, stays open.
    CFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.Valid() ? ::fdopendir(listing.Get()) : nullptr;
    if (dir) {
        listing.Release();
        std::vector<std::string> names;
        // All names are gathered first and deleted only after closedir, so deleting does not
        // disturb the readdir walk.
        while (const dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        ::closedir(dir);
        // unlinkat with flag 0 fails on a subfolder. Such a subfolder stays, and the AT_REMOVEDIR
        // below then fails on the non-empty folder.
        for (const auto& entry : names) ::unlinkat(fd, entry.c_str(), 0);
    }
    ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace


// Lists the names shaped like temporaries and, for each one, tries to take the exclusive flock
// that a live run keeps. Only entries whose lock can be taken, and whose name still refers to the
// locked object, are removed. The result holds just the names that are actually gone.
std::vector<std::string> RemoveStaleTemporaries(const CFolder& folder) {
    const int dirFd = folder.m_nFd;
    std::vector<std::string> removed;
    CFd listing(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.Valid() ? ::fdopendir(listing.Get()) : nullptr;
    if (!dir) return removed;
    listing.Release();  // the DIR owns it now
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(dir))
        if (IsUnsealingTemporaryName(e->d_name)) candidates.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& name : candidates) {
        // O_NONBLOCK keeps an open of a FIFO with such a name from hanging. O_NOFOLLOW refuses a
        // link. A read-only open works for both files and folders.
        CFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {}, now {};
        // Anything that is not a regular file or a folder is left where it is.
        if (!fd.Valid() || ::fstat(fd.Get(), &held) != 0 || !(S_ISREG(held.st_mode) || S_ISDIR(held.st_mode)))
            continue;
        // A run that is writing it holds the lock; a killed one held it no longer.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Between the open and the lock, another sweep may have removed the entry and a new run
        // may have made a fresh one under the same name. Comparing identities keeps the new one
        // from being deleted.
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(held, now)) continue;
        if (S_ISDIR(held.st_mode)) {
            RemoveStagingFolder(dirFd, name, fd.Get());
            // RemoveStagingFolder reports nothing, so success is judged by the name being gone
            // afterwards.
            if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) removed.push_back(name);
        } else if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

namespace {

// When the name is free, one symlinkat does the work. When it is taken and replace is set, the
// link is made under a fresh temporary name and renamed over the old entry, so the name refers to
// either the old entry or the new link. Up to 100 temporary names are tried on collision; any
// other failure stops the loop.
bool MakeLink(int dirFd, const std::string& name, const std::string& target, bool replace, std::string& error) {
    if (::symlinkat(target.c_str(), dirFd, name.c_str()) == 0) return true;
    if (errno == EEXIST && replace) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string temporary = NewTemporaryName();
            if (::symlinkat(target.c_str(), dirFd, temporary.c_str()) != 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0) return true;
            // errno is saved across the cleanup unlinkat so that the message describes the rename
            // failure.
            const int saved = errno;
            ::unlinkat(dirFd, temporary.c_str(), 0);
            errno = saved;
            break;
        }
    }
    // When replace is off and the name is taken, the first symlinkat's EEXIST arrives here.
    error = errno == EEXIST ? "it appeared while unsealing and was not replaced" : std::strerror(errno);
    return false;
}

}  // namespace

bool CreateLinkAt(const CFolder& folder, const std::string& name, const std::string& target, bool replace,
                  const StoredTime& time, std::string& error) {
    if (!MakeLink(folder.m_nFd, name, target, replace, error)) return false;
    struct timespec times[2];
    EntryTimes(time, times);
    ::utimensat(folder.m_nFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool SetFolderModeAndTime(const CFolder& folder, uint32_t mode, const StoredTime& time, std::string& error) {
    struct timespec times[2];
    EntryTimes(time, times);
    // Only the permission bits are applied. Setuid, setgid and sticky bits are masked off, so a
    // stored 04755 becomes 0755.
    if (::fchmod(folder.m_nFd, mode_t(mode & 0777)) != 0 || ::futimens(folder.m_nFd, times) != 0) {
        error = ErrorReason(errno);
        return false;
    }
    return true;
}

// Same ownership rule as the CFolder move: close our own descriptor, take the other's, and set the
// source to -1.
CStagedFile& CStagedFile::operator=(CStagedFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_nFd = other.m_nFd;
        other.m_nFd = -1;
    }
    return *this;
}

bool CStagedFile::Valid() const noexcept { return m_nFd >= 0; }

void CStagedFile::Close() noexcept {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = -1;
}

// pwrite writes at an explicit offset and leaves the file position alone, so pieces can be written
// in any order. Short writes loop and EINTR retries. A write of zero bytes is reported as ENOSPC,
// since it would otherwise loop forever.
bool CStagedFile::WriteAt(const uint8_t* data, std::size_t size, uint64_t offset, int& error) noexcept {
    while (size > 0) {
        const ssize_t n = ::pwrite(m_nFd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n == 0 ? ENOSPC : errno;
            return false;
        }
        data += n;
        size -= std::size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

bool CStagedFile::Finish(uint64_t size, uint32_t mode, const StoredTime& time, bool sync, std::string& error) {
    // Mode and time now, on the descriptor; the rename keeps both.
    struct timespec times[2];
    EntryTimes(time, times);
    // The descriptor is detached first, so the object is invalid after Finish whether or not it
    // succeeds.
    const int fd = m_nFd;
    m_nFd = -1;
    // ftruncate sets the final length, and parts never written read back as zeros. Truncating and
    // writing change the modification time, so futimens must come after them; fsync runs only when
    // asked.
    if (::ftruncate(fd, off_t(size)) != 0 || ::fchmod(fd, mode_t(mode & 0777)) != 0 || ::futimens(fd, times) != 0 ||
        (sync && ::fsync(fd) != 0)) {
        error = ErrorReason(errno);
        ::close(fd);
        return false;
    }
    // Close errors are reported too, because some file systems report write errors only at close.
    if (::close(fd) != 0) {
        error = ErrorReason(errno);
        return false;
    }
    return true;
}

CStagingFolder::~CStagingFolder() { Remove(); }

// Makes a uniquely named folder with mode 0700 in `parent`, opens it without following links,
// locks it, and checks that the name still refers to it. A pointer to `parent` is kept and used
// again by Remove, so the parent folder must outlive this staging folder.
bool CStagingFolder::Create(const CFolder& parent, std::string& error) {
    Remove();
    m_pParent = &parent;
    const int parentFd = parent.m_nFd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = NewTemporaryName();
        if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
            if (errno != EEXIST) break;
            continue;
        }
        CFd fd(::openat(parentFd, name.c_str(), kFolderFlags));
        struct stat mine {}, named {};
        // As for a temporary file: another run's sweep may have taken the
        // new folder before it was locked; then another name is tried.
        const bool sweptMeanwhile = !fd.Valid() || (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
        if (sweptMeanwhile || ::fstat(fd.Get(), &mine) != 0 ||
            ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(mine, named))
            continue;
        // The locked descriptor stays open for as long as the folder is used; closing it gives up
        // the lock.
        m_folder = FromFd(fd.Release());
        m_strName = std::move(name);
        m_nFiles = 0;
        return true;
    }
    // After the last attempt, errno describes the failing call from that attempt.
    error = std::string("cannot create a folder") + ErrorReason(errno);
    return false;
}

CStagedFile CStagingFolder::CreateFile(std::string& name, std::string& error) {
    // Staged files are named by a counter: "0", "1" and so on. The counter advances even when
    // creation fails, so a name is never tried twice.
    name = std::to_string(m_nFiles++);
    CStagedFile file;
    // O_EXCL together with O_NOFOLLOW refuses any entry that already has the name, links included.
    file.m_nFd = ::openat(m_folder.m_nFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!file.Valid()) error = std::string("cannot create a file") + ErrorReason(errno);
    return file;
}

void CStagingFolder::RemoveFile(const std::string& name) noexcept { ::unlinkat(m_folder.m_nFd, name.c_str(), 0); }

bool CStagingFolder::Place(const std::string& staged, const CFolder& folder, const std::string& name, uint32_t mode,
                           const StoredTime& time, bool replace, std::string& error) {
    const int stagingFd = m_folder.m_nFd, folderFd = folder.m_nFd;
    bool ok;
    if (replace) {
        // With replace, rename overwrites any existing entry. Without it, RENAME_NOREPLACE makes
        // the rename fail with EEXIST when the name is taken.
        ok = ::renameat(stagingFd, staged.c_str(), folderFd, name.c_str()) == 0;
    } else {
        ok = ::renameat2(stagingFd, staged.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) == 0;
        if (!ok && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without RENAME_NOREPLACE: link() also refuses an existing name.
            ok = ::linkat(stagingFd, staged.c_str(), folderFd, name.c_str(), 0) == 0;
            // After a successful link the staged name is dropped, leaving only the placed name.
            if (ok) ::unlinkat(stagingFd, staged.c_str(), 0);
        }
    }
    if (ok) return true;
    // EXDEV means the staging folder and the destination are on different file systems. Any other
    // error is final.
    if (errno != EXDEV) {
        error = errno == EEXIST ? "it appeared while unsealing and was not replaced" : std::strerror(errno);
        return false;
    }
    // Across file systems (a mount point inside the target) it is copied.
    CFd from(::openat(stagingFd, staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The copy goes through COutputFile, so the destination gets its own locked temporary and the
    // same create-then-rename placement as a direct write.
    COutputFile output;
    if (!from.Valid() || !output.Create(folder, error)) {
        // When output.Create fails it has already set `error`; otherwise the message comes from
        // the failed openat.
        if (error.empty()) error = std::strerror(errno);
        return false;
    }
    uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = ReadFd(from.Get(), buffer, sizeof buffer);
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        if (!output.Write(buffer, std::size_t(n))) {
            error = std::strerror(output.Error());
            return false;
        }
    }
    // Commit applies the mode. The time is set afterwards on the final name, and the staged file
    // is removed only once its copy is in place.
    if (!output.Commit(name, mode, replace, error)) return false;
    struct timespec times[2];
    EntryTimes(time, times);
    ::utimensat(folderFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    ::unlinkat(stagingFd, staged.c_str(), 0);
    return true;
}

// Nothing is done when no folder is held. The contents are removed through the still-locked
// descriptor, and Reset closes it only afterwards, so the lock is kept until the folder is gone.
void CStagingFolder::Remove() noexcept {
    if (!m_folder.Valid()) return;
    RemoveStagingFolder(m_pParent->m_nFd, m_strName, m_folder.m_nFd);
    m_folder.Reset();
    m_strName.clear();
}

COutputFile::~COutputFile() { Discard(); }

// Each attempt creates a new 0600 temporary with O_EXCL, so an existing name is never opened. A
// collision tries another name, up to 100 times, and any other open failure ends the loop.
bool COutputFile::Create(const CFolder& folder, std::string& error) {
    Discard();
    m_pFolder = &folder;
    const int dirFd = folder.m_nFd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = NewTemporaryName();
        const char* name = temporary.c_str();
        int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST) break;
            continue;
        }
        // Locked for as long as it is written. Another run's sweep may have
        // taken the name between the create and the lock; then it is no
        // longer ours and another name is tried.
        struct stat mine {}, named {};
        // (A file system without locks only loses the sweep's safety.)
        const bool sweptMeanwhile = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (sweptMeanwhile || ::fstat(fd, &mine) != 0 || ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(mine, named)) {
            ::close(fd);
            continue;
        }
        // m_nError is reset so that Error reflects only this file.
        m_nFd = fd;
        m_strTempName = name;
        m_nError = 0;
        return true;
    }
    error = std::string("cannot create a file") + ErrorReason(errno);
    return false;
}

// Writes go out in order at the current position. Short writes loop and EINTR retries. A failure
// is kept in m_nError for Error, and a write of zero bytes counts as ENOSPC.
bool COutputFile::Write(const uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(m_nFd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_nError = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool COutputFile::Commit(const std::string& name, uint32_t mode, bool replace, std::string& error) {
    // Without a file from Create this returns false and leaves `error` untouched.
    if (m_nFd < 0) return false;
    const int dirFd = m_pFolder->m_nFd;
    // Replacing a file the user had must never leave an empty one after a
    // crash, so its new data reaches the disk before the rename. A new name
    // needs no such care: until the kernel writes it back, the archive
    // still holds the file, and syncing each of thousands of files would
    // make unsealing crawl.
    bool ok = (!replace || ::fsync(m_nFd) == 0) && ::fchmod(m_nFd, mode_t(mode & 0777)) == 0;
    // `saved` keeps the errno of the first failure so that later calls cannot overwrite it.
    int saved = errno;
    // Renamed while still open and locked, so no other run's sweep can take
    // it for a leftover in between.
    bool placed = false;
    if (ok) {
        if (replace) {
            ok = ::renameat(dirFd, m_strTempName.c_str(), dirFd, name.c_str()) == 0;
        } else {
            ok = ::renameat2(dirFd, m_strTempName.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0;
            // EINVAL or ENOSYS means RENAME_NOREPLACE is not supported here, so the
            // link-and-unlink fallback is used.
            if (!ok && (errno == EINVAL || errno == ENOSYS)) {
                // File systems without RENAME_NOREPLACE: link() also refuses
                // an existing name.
                ok = ::linkat(dirFd, m_strTempName.c_str(), dirFd, name.c_str(), 0) == 0;
                if (ok) ::unlinkat(dirFd, m_strTempName.c_str(), 0);
            }
        }
        if (!ok) saved = errno;
        placed = ok;
    }
    // A late write error (network file systems report them at close) means
    // the placed file is not whole: it goes again.
    if (::close(m_nFd) != 0 && ok) {
        ok = false;
        saved = errno;
        ::unlinkat(dirFd, name.c_str(), 0);
    }
    m_nFd = -1;
    if (!ok) {
        // When nothing was placed, the temporary still exists under its own name and is removed
        // here.
        if (!placed) ::unlinkat(dirFd, m_strTempName.c_str(), 0);
        error = saved == EEXIST ? "it appeared while unsealing and was not replaced" : std::strerror(saved);
    }
    // With the name cleared, a later Discard has nothing to unlink.
    m_strTempName.clear();
    return ok;
}

void COutputFile::Discard() noexcept {
    // The name is removed while the descriptor still holds the lock; only then is the descriptor
    // closed.
    if (!m_strTempName.empty()) {
        ::unlinkat(m_pFolder->m_nFd, m_strTempName.c_str(), 0);
        m_strTempName.clear();
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

}  // namespace lockvane
