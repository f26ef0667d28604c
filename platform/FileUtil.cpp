// File helpers: copies and atomic output through temporary names.
#include "platform/FileUtil.h"

#include <cerrno>
#include <dirent.h>
#include <string_view>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/file.h>
#include <vector>

#include "platform/Io.h"
#include "platform/Text.h"

namespace lockvane {

// Stops at the first fread that yields nothing, whether at end of file or on error; callers tell
// the two apart with feof and ferror.
std::size_t ReadFully(std::FILE* f, void* buffer, std::size_t size) noexcept {
    std::size_t got = 0;
    auto* p = static_cast<unsigned char*>(buffer);
    while (got < size) {
        std::size_t n = std::fread(p + got, 1, size - got, f);
        got += n;
        if (n == 0) break;
    }
    return got;
}

// Retries EINTR and partial reads, so the count is short only at end of file. It returns -1 on any
// other error, with errno set.
ssize_t ReadFd(int fd, void* buffer, std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = io::Read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

// Like ReadFd, but each read starts at offset + got, so the descriptor's own file offset never
// moves.
ssize_t PreadFd(int fd, void* buffer, std::size_t size, uint64_t offset) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = io::Pread(fd, p + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

void CFd::Reset(int fd) noexcept {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = fd;
}

bool WriteFd(int fd, const void* data, std::size_t size) noexcept {
    auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = io::Write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes would loop forever, so it is reported as EIO instead.
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

CAtomicFile::~CAtomicFile() { Discard(); }

// Discard first removes any temporary left by an earlier Open. The temporary is made in the
// target's folder, so the final rename stays within one file system.
bool CAtomicFile::Open(const std::string& targetPath) {
    Discard();
    m_strTargetPath = targetPath;
    CFd fd = CreateLockedTemporary(ParentFolderOf(targetPath), m_strTempPath);
    if (!fd.Valid()) return false;
    m_pFile.reset(io::Fdopen(fd.Get(), "wb"));
    // The CFd still owns the descriptor and closes it on return. errno is saved across the unlink
    // so the caller sees the fdopen error.
    if (!m_pFile) {
        const int saved = errno;
        io::Unlink(m_strTempPath.c_str());
        m_strTempPath.clear();
        errno = saved;
        return false;
    }
    // The FILE now owns the descriptor; without Release the CFd would close it under the stream.
    fd.Release();
    return true;
}

// Flush, fsync and fchmod all happen before the rename, so the target name appears only with
// complete, synced data and its final mode.
bool CAtomicFile::Commit(unsigned mode, bool replace) {
    if (!m_pFile) return false;
    std::FILE* f = m_pFile.get();
    bool ok = io::Fflush(f) == 0 && !std::ferror(f) && io::Fsync(::fileno(f)) == 0 &&
              io::Fchmod(::fileno(f), mode) == 0;
    int saved = errno;
    if (ok) {
        // link() and renameat2 refuse an existing target, so nothing is
        // replaced by a race.
        ok = (replace ? io::Rename(m_strTempPath.c_str(), m_strTargetPath.c_str())
                      : io::RenameNoReplace(m_strTempPath.c_str(), m_strTargetPath.c_str())) == 0;
        if (!ok) saved = errno;
    }
    // Closed only after the rename: the lock marks the temporary as ours
    // until it has its final name.
    if (std::fclose(m_pFile.release()) != 0 && ok) {
        // Everything was flushed and synced; a late close error changes nothing.
    }
    // On success the temporary no longer exists under its old name. Clearing the path keeps the
    // destructor's Discard from unlinking anything.
    if (!ok) io::Unlink(m_strTempPath.c_str());
    m_strTempPath.clear();
    errno = saved;
    return ok;
}

void CAtomicFile::Discard() noexcept {
    if (!m_strTempPath.empty()) {
        io::Unlink(m_strTempPath.c_str());
        m_strTempPath.clear();
    }
    m_pFile.reset();
}

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    // O_NONBLOCK keeps the open of a FIFO from hanging. fstat on the open descriptor then rejects
    // anything that is not a regular file, reporting EISDIR.
    CFd in(io::Open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.Valid()) return false;
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    CAtomicFile out;
    if (!out.Open(to)) return false;
    if (!CopyFdContents(in.Get(), ::fileno(out.Stream()))) return false;
    // The copy keeps the source's permission, set-id and sticky bits (st_mode & 07777).
    return out.Commit(st.st_mode & 07777);
}

bool CopyFdContents(int from, int to) {
    for (;;) {
        // With null offsets, copy_file_range advances both descriptors' file offsets, up to 1 GiB
        // per call, until it returns 0 at the source's end.
        ssize_t n = io::CopyFileRange(from, nullptr, to, nullptr, 1 << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) continue;
        if (n == 0) return true;
        // These errors mean the kernel will not copy between this pair of files. The loop below
        // carries on from the offsets already reached.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
        break;  // not between these files: copy by hand
    }
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ReadFd(from, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n > 0 && !WriteFd(to, buffer.data(), std::size_t(n))) return false;
        // ReadFd returns a short count only at end of file, so a short read means the copy is
        // finished.
        if (std::size_t(n) < buffer.size()) return true;
    }
}

namespace {
constexpr const char* kTemporaryPrefix = ".lockvane-";
}  // namespace

CFd CreateLockedTemporary(const std::string& folder, std::string& path) {
    // With folder "" this gives "./.lockvane-XXXXXX"; mkostemp replaces the X's.
    const std::string pattern = JoinPath(folder.empty() ? "." : folder, std::string(kTemporaryPrefix) + "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The shared folder lock is held until return, which covers the gap between creating the file
    // and flock-ing it. RemoveStaleTemporaries takes the lock exclusively, so it cannot catch a
    // new temporary before that temporary is locked.
    const CFd folderLock = LockFolder(folder, false);
    CFd fd(io::Mkostemp(name.data(), O_CLOEXEC));
    if (!fd.Valid()) return fd;
    path = name.data();
    // Held for as long as the descriptor is open; a later run that can take
    // it knows the file is left over from a run that died.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        io::Unlink(path.c_str());
        path.clear();
        errno = saved;
        return CFd();
    }
    return fd;
}

// Tries without blocking, 1 ms apart, and gives up after 2000 tries (at least two seconds) with
// EWOULDBLOCK. EINTR uses up a try; any other error returns an invalid CFd at once.
CFd LockFolder(const std::string& folder, bool exclusive) {
    CFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return fd;
    // A clearing of leftovers takes well under this.
    constexpr int kTries = 2000;
    for (int i = 0; i < kTries; ++i) {
        if (::flock(fd.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) return CFd();
        ::usleep(1000);
    }
    errno = EWOULDBLOCK;
    return CFd();
}

// A temporary counts as stale when its flock can be taken, because no open descriptor still holds
// it. O_NOFOLLOW and the S_ISREG check skip links, folders and other entries that merely share the
// prefix.
void RemoveStaleTemporaries(const std::string& folder) {
    const CFd folderLock = LockFolder(folder, true);
    // Another run is clearing or making temporaries here: left for later.
    if (!folderLock.Valid() && errno == EWOULDBLOCK) return;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.rfind(kTemporaryPrefix, 0) != 0) continue;
        const std::string path = JoinPath(folder.empty() ? "." : folder, name);
        CFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(path);
    }
    ::closedir(dir);
    // Deletion waits until the walk is over, so the directory stays unchanged during readdir.
    for (const std::string& path : stale) io::Unlink(path.c_str());
}

mode_t CurrentUmask() noexcept {
    // /proc tells without the set-and-restore that umask() needs, which
    // another thread could see half-way.
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned mask = 0;
            // The line reads like "Umask:\t0022"; the space in the format matches the tab, and %o
            // parses the octal digits.
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(f);
                return mode_t(mask);
            }
        }
        std::fclose(f);
    }
    // When /proc cannot be read, umask() sets a value, returns the old one, and the old one is
    // then restored.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

void SyncFolder(const std::string& folder) noexcept {
    CFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Valid() && ::fsync(fd.Get()) != 0) {
        // The names are in place; only their durability across a power cut is in doubt.
    }
}

bool FileExists(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& path) noexcept {
    struct stat st {};
    // Gives -1 for a missing path and for anything that is not a regular file. stat follows
    // symbolic links.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

std::string SelfExecutablePath() {
    std::vector<char> buf(4096);
    // readlink adds no terminator, so the string is built from the length n. The result is empty
    // on failure.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), std::size_t(n));
}

// Keeps the trailing slash: "a/b/c" gives "a/b/", "/x" gives "/", and "x" gives "".
std::string ParentFolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Drops the slash except at the root: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string FolderOf(const std::string& path) {
    std::string folder = ParentFolderOf(path);
    if (folder.empty()) return ".";
    if (folder.size() > 1) folder.pop_back();
    return folder;
}

}  // namespace lockvane
