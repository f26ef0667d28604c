// Descriptor-relative folder walks and atomic output files.
#include "stub/TargetFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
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

std::string CTargetFolder::Shown(const std::vector<std::string>& parts, std::size_t count) const {
    std::string out = m_strPath;
    if (out.empty() || out.back() != '/') out += '/';
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

void CTargetFolder::CheckPlannedFile(const PlannedFile& file, bool overwrite, std::vector<std::string>& problems) const {
    if (!m_fd.Valid()) return;  // a target that isn't there yet holds nothing in the way
    std::vector<std::string> parts = file.folders;
    parts.push_back(file.strFileName);
    CFd current;
    int at = m_fd.Get();
    for (std::size_t i = 0; i < file.folders.size(); ++i) {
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
    if (::fstatat(at, file.strFileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) problems.push_back("cannot check \"" + Shown(parts, parts.size()) + "\"" + ErrorReason(errno));
        return;
    }
    if (S_ISDIR(st.st_mode))
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" is a folder where a file is to be written");
    else if (!overwrite)
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" already exists (--overwrite replaces it)");
}

CFd CTargetFolder::OpenFolderOf(const PlannedFile& file, std::string& error) const {
    CFd current(::fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!current.Valid()) {
        error = "cannot open \"" + m_strPath + "\"" + ErrorReason(errno);
        return CFd();
    }
    for (std::size_t i = 0; i < file.folders.size(); ++i) {
        const std::string& part = file.folders[i];
        CFd next(::openat(current.Get(), part.c_str(), kFolderFlags));
        if (!next.Valid() && errno == ENOENT) {
            if (::mkdirat(current.Get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                error = "cannot create the folder \"" + Shown(file.folders, i + 1) + "\"" + ErrorReason(errno);
                return CFd();
            }
            // Opened again with O_NOFOLLOW, so a link swapped in meanwhile is refused.
            next = CFd(::openat(current.Get(), part.c_str(), kFolderFlags));
        }
        if (!next.Valid()) {
            error = FolderProblem(current.Get(), part, Shown(file.folders, i + 1), errno);
            return CFd();
        }
        current = std::move(next);
    }
    return current;
}

COutputFile::~COutputFile() { Discard(); }

bool COutputFile::Create(int dirFd, std::string& error) {
    Discard();
    m_nDirFd = dirFd;
    static unsigned s_nCounter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random))
            random = (uint64_t(::getpid()) << 32) ^ (uint64_t(++s_nCounter) * 0x9E3779B97F4A7C15ull);
        char name[40];
        std::snprintf(name, sizeof name, ".unsealing-%016llx", static_cast<unsigned long long>(random));
        int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            m_nFd = fd;
            m_strTempName = name;
            m_nError = 0;
            return true;
        }
        if (errno != EEXIST) break;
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
    if (::close(m_nFd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    m_nFd = -1;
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
    }
    if (!ok) {
        ::unlinkat(m_nDirFd, m_strTempName.c_str(), 0);
        error = saved == EEXIST ? "it appeared while unsealing and was not replaced" : std::strerror(saved);
    }
    m_strTempName.clear();
    return ok;
}

void COutputFile::Discard() noexcept {
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    if (!m_strTempName.empty()) {
        ::unlinkat(m_nDirFd, m_strTempName.c_str(), 0);
        m_strTempName.clear();
    }
}

}  // namespace lockvane
