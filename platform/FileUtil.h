// File helpers the core shares: an owning FILE handle, whole-file copies,
// atomic output (temporary name, then rename), and reads that tell the end
// of a file from a read error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>

namespace lockvane {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

inline FilePtr OpenFile(const std::string& path, const char* mode) {
    return FilePtr(std::fopen(path.c_str(), mode));
}

// A file descriptor that closes itself.
class CFd {
public:
    explicit CFd(int fd = -1) noexcept : m_nFd(fd) {}
    ~CFd() { Reset(); }
    CFd(CFd&& other) noexcept : m_nFd(other.Release()) {}
    CFd& operator=(CFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const noexcept { return m_nFd; }
    bool Valid() const noexcept { return m_nFd >= 0; }
    int Release() noexcept {
        int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }
    void Reset(int fd = -1) noexcept;

private:
    int m_nFd;
};

// Reads up to `size` bytes from a descriptor, retrying short reads and
// interruptions: the count read (fewer than `size` only at the end of the
// file), or -1 on a read error.
ssize_t ReadFd(int fd, void* buffer, std::size_t size) noexcept;

// Reads up to `size` bytes at `offset` without moving the file offset,
// retrying short reads: the count read (fewer only at the end of the file),
// or -1 on a read error.
ssize_t PreadFd(int fd, void* buffer, std::size_t size, uint64_t offset) noexcept;

// Writes all `size` bytes to a descriptor; false (errno set) on failure.
bool WriteFd(int fd, const void* data, std::size_t size) noexcept;

// Reads up to `size` bytes, retrying short reads; returns the count read.
// Fewer than `size` with ferror() clear means the end of the file.
std::size_t ReadFully(std::FILE* f, void* buffer, std::size_t size) noexcept;

// Copies `from` over `to`, replacing an existing file, through a temporary
// name beside `to` so a failed copy leaves `to` as it was. Keeps the source's
// permission bits. Returns false (with errno set) on failure.
[[nodiscard]] bool CopyFileReplacing(const std::string& from, const std::string& to);

// Output written under a temporary name in the target's folder and renamed
// over the target by Commit(); destroyed uncommitted, it removes itself.
class CAtomicFile {
public:
    CAtomicFile() = default;
    ~CAtomicFile();
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;

    // Creates the temporary file (mode 0600 until Commit sets `mode`),
    // locked until it is committed or discarded.
    [[nodiscard]] bool Open(const std::string& targetPath);
    std::FILE* Stream() const noexcept { return m_pFile.get(); }
    const std::string& TemporaryPath() const noexcept { return m_strTempPath; }

    // Flushes, syncs, applies `mode` and renames into place. With
    // `replace` false an existing target makes it fail (EEXIST).
    [[nodiscard]] bool Commit(unsigned mode = 0644, bool replace = true);
    void Discard() noexcept;

private:
    FilePtr m_pFile;
    std::string m_strTempPath;
    std::string m_strTargetPath;
};

// Copies the rest of `from` to `to` at their current offsets; false with
// errno set on failure.
[[nodiscard]] bool CopyFdContents(int from, int to);

// Creates an empty file named ".lockvane-XXXXXX" in `folder` (mode 0600)
// and locks it; the lock lasts as long as the descriptor. `path` is set to
// its name. Invalid (errno set) on failure.
CFd CreateLockedTemporary(const std::string& folder, std::string& path);

// Removes the ".lockvane-" temporaries in `folder` that no running program
// holds: what a run that was killed left behind.
void RemoveStaleTemporaries(const std::string& folder);

// A lock on `folder` itself, held shared while a temporary is made and
// locked in it and exclusive while leftovers are looked for there, so that
// no run takes another's brand-new temporary, not yet locked, for a
// leftover. Waits a little at most (never for ever on a lock some other
// program keeps); invalid with errno EWOULDBLOCK when the lock stayed
// taken, invalid with another errno where folders cannot be locked.
CFd LockFolder(const std::string& folder, bool exclusive);

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() noexcept;

// Makes the names given in `folder` durable (fsync of the folder); a
// failure is not fatal to anything already written.
void SyncFolder(const std::string& folder) noexcept;

bool FileExists(const std::string& path) noexcept;
bool IsDirectory(const std::string& path) noexcept;
// Size of a regular file, or -1.
int64_t FileSize(const std::string& path) noexcept;

// The running program's own file (/proc/self/exe).
std::string SelfExecutablePath();

// The last '/' and what precedes it ("" when there is no '/').
std::string ParentFolderOf(const std::string& path);

// The folder `path` lies in, without a trailing '/' ("/" for the root, "."
// when the path names no folder).
std::string FolderOf(const std::string& path);

}  // namespace lockvane
