// Descriptor-relative folder walks and atomic output files.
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

#include "platform/Text.h"

namespace lockvane {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `dirFd` could not be opened as a folder, in words.
std::string FolderProblem(int dirFd, const std::string& name, const std::string& shown, int error) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return "\"" + shown + "\" is a symbolic link; nothing is written through links";
        if (!S_ISDIR(st.st_mode)) return "\"" + shown + "\" is a file where a folder is needed";
    }
    return "cannot open the folder \"" + shown + "\"" + ErrorReason(error);
}

}  // namespace

bool CTargetFolder::OpenExisting(const std::string& path, bool& exists, std::string& error) {
    m_strPath = path;
    m_fd = CFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    exists = m_fd.Valid();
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
        if (::mkdir(prefix.c_str(), 0777) == 0) {
            m_created.push_back(prefix);
        } else if (errno != EEXIST) {
            error = "cannot create the folder \"" + prefix + "\"" + ErrorReason(errno);
            return false;
        }
    }
    m_fd = CFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_fd.Valid()) {
        error = errno == ENOTDIR ? "\"" + path + "\" is not a folder" : "cannot open \"" + path + "\"" + ErrorReason(errno);
        return false;
    }
    return true;
}

void CTargetFolder::RemoveCreatedIfEmpty() noexcept {
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it)
        if (::rmdir(it->c_str()) != 0) break;
    m_created.clear();
}

std::string CTargetFolder::Shown(const std::vector<std::string>& parts, std::size_t count) const {
    std::string out = m_strPath;
    if (out.empty() || out.back() != '/') out += '/';
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return PrintableName(out);
}

void CTargetFolder::CheckPlannedFile(const std::vector<std::string>& folders, const std::string& fileName,
                                     bool overwrite, std::vector<std::string>& problems) const {
    if (!m_fd.Valid()) return;  // a target that isn't there yet holds nothing in the way
    std::vector<std::string> parts = folders;
    parts.push_back(fileName);
    CFd current;
    int at = m_fd.Get();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        CFd next(::openat(at, parts[i].c_str(), kFolderFlags));
        if (!next.Valid()) {
            if (errno == ENOENT) return;  // made fresh when extracting
            problems.push_back(FolderProblem(at, parts[i], Shown(parts, i + 1), errno));
            return;
        }
        current = std::move(next);
        at = current.Get();
    }
    struct stat st {};
    if (::fstatat(at, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) problems.push_back("cannot check \"" + Shown(parts, parts.size()) + "\"" + ErrorReason(errno));
        return;
    }
    if (S_ISDIR(st.st_mode))
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" is a folder where a file is to be written");
    else if (!overwrite)
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" already exists (--overwrite replaces it)");
}

void CTargetFolder::CheckPlannedFolder(const std::vector<std::string>& folders, std::vector<std::string>& problems) const {
    if (!m_fd.Valid()) return;
    CFd current;
    int at = m_fd.Get();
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

CFd CTargetFolder::OpenFolder(const std::vector<std::string>& folders, std::string& error) const {
    CFd current(::fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!current.Valid()) {
        error = "cannot open \"" + m_strPath + "\"" + ErrorReason(errno);
        return CFd();
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string& part = folders[i];
        CFd next(::openat(current.Get(), part.c_str(), kFolderFlags));
        if (!next.Valid() && errno == ENOENT) {
            if (::mkdirat(current.Get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                error = "cannot create the folder \"" + Shown(folders, i + 1) + "\"" + ErrorReason(errno);
                return CFd();
            }
            // Opened again with O_NOFOLLOW, so a link swapped in meanwhile is refused.
            next = CFd(::openat(current.Get(), part.c_str(), kFolderFlags));
        }
        if (!next.Valid()) {
            error = FolderProblem(current.Get(), part, Shown(folders, i + 1), errno);
            return CFd();
        }
        current = std::move(next);
    }
    return current;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".unsealing-";
constexpr std::size_t kTemporaryDigits = 16;

bool SameFile(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string NewTemporaryName() {
    static unsigned s_nCounter = 0;
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random))
        random = (uint64_t(::getpid()) << 32) ^ (uint64_t(++s_nCounter) * 0x9E3779B97F4A7C15ull);
    char name[40];
    std::snprintf(name, sizeof name, "%.*s%016llx", int(kTemporaryPrefix.size()), kTemporaryPrefix.data(),
                  static_cast<unsigned long long>(random));
    return name;
}

// Empties and removes a staging folder we hold (locked) as `fd`. It only
// ever holds plain files of ours; anything else found there stays, and so
// does the folder.
void RemoveStagingFolder(int parentFd, const std::string& name, int fd) {
    CFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.Valid() ? ::fdopendir(listing.Get()) : nullptr;
    if (dir) {
        listing.Release();
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        ::closedir(dir);
        for (const auto& entry : names) ::unlinkat(fd, entry.c_str(), 0);
    }
    ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool IsUnsealingTemporaryName(std::string_view name) noexcept {
    if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits || name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix)
        return false;
    for (char c : name.substr(kTemporaryPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string> RemoveStaleTemporaries(int dirFd) {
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
        CFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {}, now {};
        if (!fd.Valid() || ::fstat(fd.Get(), &held) != 0 || !(S_ISREG(held.st_mode) || S_ISDIR(held.st_mode)))
            continue;
        // A run that is writing it holds the lock; a killed one held it no longer.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(held, now)) continue;
        if (S_ISDIR(held.st_mode)) {
            RemoveStagingFolder(dirFd, name, fd.Get());
            if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) removed.push_back(name);
        } else if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

bool CreateLinkAt(int dirFd, const std::string& name, const std::string& target, bool replace, std::string& error) {
    if (::symlinkat(target.c_str(), dirFd, name.c_str()) == 0) return true;
    if (errno == EEXIST && replace) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string temporary = NewTemporaryName();
            if (::symlinkat(target.c_str(), dirFd, temporary.c_str()) != 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0) return true;
            const int saved = errno;
            ::unlinkat(dirFd, temporary.c_str(), 0);
            errno = saved;
            break;
        }
    }
    error = errno == EEXIST ? "it appeared while unsealing and was not replaced" : std::strerror(errno);
    return false;
}

CStagingFolder::~CStagingFolder() { Remove(); }

bool CStagingFolder::Create(int parentFd, std::string& error) {
    Remove();
    m_nParentFd = parentFd;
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
        m_fd = std::move(fd);
        m_strName = std::move(name);
        m_nFiles = 0;
        return true;
    }
    error = std::string("cannot create a folder") + ErrorReason(errno);
    return false;
}

CFd CStagingFolder::CreateFile(std::string& name, std::string& error) {
    name = std::to_string(m_nFiles++);
    CFd fd(::openat(m_fd.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) error = std::string("cannot create a file") + ErrorReason(errno);
    return fd;
}

void CStagingFolder::Remove() noexcept {
    if (!m_fd.Valid()) return;
    RemoveStagingFolder(m_nParentFd, m_strName, m_fd.Get());
    m_fd.Reset();
    m_strName.clear();
}

COutputFile::~COutputFile() { Discard(); }

bool COutputFile::Create(int dirFd, std::string& error) {
    Discard();
    m_nDirFd = dirFd;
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
        m_nFd = fd;
        m_strTempName = name;
        m_nError = 0;
        return true;
    }
    error = std::string("cannot create a file") + ErrorReason(errno);
    return false;
}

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

bool COutputFile::Commit(const std::string& name, mode_t mode, bool replace, std::string& error) {
    if (m_nFd < 0) return false;
    // Replacing a file the user had must never leave an empty one after a
    // crash, so its new data reaches the disk before the rename. A new name
    // needs no such care: until the kernel writes it back, the archive
    // still holds the file, and syncing each of thousands of files would
    // make unsealing crawl.
    bool ok = (!replace || ::fsync(m_nFd) == 0) && ::fchmod(m_nFd, mode) == 0;
    int saved = errno;
    // Renamed while still open and locked, so no other run's sweep can take
    // it for a leftover in between.
    bool placed = false;
    if (ok) {
        if (replace) {
            ok = ::renameat(m_nDirFd, m_strTempName.c_str(), m_nDirFd, name.c_str()) == 0;
        } else {
            ok = ::renameat2(m_nDirFd, m_strTempName.c_str(), m_nDirFd, name.c_str(), RENAME_NOREPLACE) == 0;
            if (!ok && (errno == EINVAL || errno == ENOSYS)) {
                // File systems without RENAME_NOREPLACE: link() also refuses
                // an existing name.
                ok = ::linkat(m_nDirFd, m_strTempName.c_str(), m_nDirFd, name.c_str(), 0) == 0;
                if (ok) ::unlinkat(m_nDirFd, m_strTempName.c_str(), 0);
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
        ::unlinkat(m_nDirFd, name.c_str(), 0);
    }
    m_nFd = -1;
    if (!ok) {
        if (!placed) ::unlinkat(m_nDirFd, m_strTempName.c_str(), 0);
        error = saved == EEXIST ? "it appeared while unsealing and was not replaced" : std::strerror(saved);
    }
    m_strTempName.clear();
    return ok;
}

void COutputFile::Discard() noexcept {
    if (!m_strTempName.empty()) {
        ::unlinkat(m_nDirFd, m_strTempName.c_str(), 0);
        m_strTempName.clear();
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

}  // namespace lockvane
