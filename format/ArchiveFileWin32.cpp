// The archive file on Windows: a handle read at offsets (ReadFile with an
// offset never moves a shared position), kept as a C runtime descriptor so
// the class looks the same as on POSIX.
#include "format/ArchiveFile.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/WinText.h"

namespace lockvane {
namespace {

// Turns a C runtime descriptor back into the Windows handle it wraps, so ReadFile and the
// file-information calls can work on it.
HANDLE HandleOf(int fd) noexcept { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

// The share flags let other handles read, write and delete the file while it is open here, as they
// could on POSIX; with noFollow, FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its
// target, and Adopt then refuses it because of its reparse-point attribute.
bool CArchiveFile::Open(const std::string& path, bool noFollow) {
    const std::wstring full = LongFullPath(path);
    HANDLE h = full.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                                          nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoFromWinError(GetLastError());
        return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    // A failed conversion leaves the handle still owned by this call, so it is closed here.
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return false;
    }
    return Adopt(CFd(fd));
}

bool CArchiveFile::Adopt(CFd fd) {
    HANDLE h = HandleOf(fd.Get());
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        errno = EINVAL;
        return false;
    }
    // The size comes in two 32-bit halves; high 1 and low 0x10 give 4 GiB + 16 bytes.
    m_nSize = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    m_fd = std::move(fd);
    return true;
}

bool CArchiveFile::ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept {
    if (!Holds(offset, size)) {
        errno = EIO;
        return false;
    }
    HANDLE h = HandleOf(m_fd.Get());
    auto* at = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // Each ReadFile names its own 64-bit offset through OVERLAPPED, split into low and high
        // words, so no shared file position is moved.
        OVERLAPPED where{};
        where.Offset = DWORD(offset);
        where.OffsetHigh = DWORD(offset >> 32);
        // ReadFile counts in a DWORD, so a request is split into pieces of at most 1 GiB; 3 GiB
        // takes three reads.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD got = 0;
        // A read that returns no bytes means the file ended before the range did, and it fails
        // rather than looping forever.
        if (!ReadFile(h, at, chunk, &got, &where) || got == 0) {
            errno = EIO;
            return false;
        }
        at += got;
        offset += got;
        size -= got;
    }
    return true;
}

}  // namespace lockvane
