// File helpers: copies and atomic output through temporary names.
#include "platform/FileUtil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lockvane {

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

ssize_t ReadFd(int fd, void* buffer, std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

ssize_t PreadFd(int fd, void* buffer, std::size_t size, uint64_t offset) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, p + got, size - got, off_t(offset + got));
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
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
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

bool CAtomicFile::Open(const std::string& targetPath) {
    Discard();
    m_strTargetPath = targetPath;
    std::string folder = ParentFolderOf(targetPath);
    std::string base = targetPath.substr(folder.size());
    std::string pattern = folder + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    m_strTempPath = name.data();
    m_pFile.reset(::fdopen(fd, "wb"));
    if (!m_pFile) {
        int saved = errno;
        ::close(fd);
        ::unlink(m_strTempPath.c_str());
        m_strTempPath.clear();
        errno = saved;
        return false;
    }
    return true;
}

bool CAtomicFile::Commit(unsigned mode, bool replace) {
    if (!m_pFile) return false;
    std::FILE* f = m_pFile.get();
    bool ok = std::fflush(f) == 0 && !std::ferror(f) && ::fsync(::fileno(f)) == 0 &&
              ::fchmod(::fileno(f), mode) == 0;
    int saved = errno;
    if (std::fclose(m_pFile.release()) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        if (replace) {
            ok = ::rename(m_strTempPath.c_str(), m_strTargetPath.c_str()) == 0;
        } else {
            // link() refuses an existing target, so nothing is replaced by a race.
            ok = ::link(m_strTempPath.c_str(), m_strTargetPath.c_str()) == 0;
            if (ok) ::unlink(m_strTempPath.c_str());
        }
        if (!ok) saved = errno;
    }
    if (!ok) ::unlink(m_strTempPath.c_str());
    m_strTempPath.clear();
    errno = saved;
    return ok;
}

void CAtomicFile::Discard() noexcept {
    m_pFile.reset();
    if (!m_strTempPath.empty()) {
        ::unlink(m_strTempPath.c_str());
        m_strTempPath.clear();
    }
}

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    FilePtr in = OpenFile(from, "rb");
    if (!in) return false;
    struct stat st {};
    if (::fstat(::fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (errno == 0) errno = EISDIR;
        return false;
    }
    CAtomicFile out;
    if (!out.Open(to)) return false;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        std::size_t n = ReadFully(in.get(), buffer.data(), buffer.size());
        if (n && std::fwrite(buffer.data(), 1, n, out.Stream()) != n) return false;
        if (n < buffer.size()) break;
    }
    if (std::ferror(in.get())) {
        errno = EIO;
        return false;
    }
    return out.Commit(st.st_mode & 07777);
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
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

std::string SelfExecutablePath() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), std::size_t(n));
}

std::string ParentFolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace lockvane
