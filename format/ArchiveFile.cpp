// The POSIX file behind the positional-read interface.
#include "format/ArchiveFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace lockvane {

bool CArchiveFile::Open(const std::string& path, bool noFollow) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
    return Adopt(CFd(::open(path.c_str(), flags)));
}

bool CArchiveFile::Adopt(CFd fd) {
    m_fd = std::move(fd);
    m_nSize = 0;
    if (!m_fd.Valid()) return false;
    struct stat st {};
    const bool statted = ::fstat(m_fd.Get(), &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        int error = statted ? EINVAL : errno;
        m_fd.Reset();
        errno = error;
        return false;
    }
    m_nSize = uint64_t(st.st_size);
    return true;
}

bool CArchiveFile::ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept {
    ssize_t n = PreadFd(m_fd.Get(), buffer, size, offset);
    if (n < 0) return false;
    if (std::size_t(n) != size) {
        errno = EIO;  // the file is shorter than it was when opened
        return false;
    }
    return true;
}

}  // namespace lockvane
