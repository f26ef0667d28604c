// The sealing side's file operations, each one a place a fault can be
// injected.
#include "platform/Io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lockvane::io {
namespace {

// Every wrapped call, Unlink included, takes a number here. Numbering starts at 1, so while
// g_failAt is 0 no number matches and nothing fails.
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_failAt{0};
std::atomic<int> g_error{EIO};
std::atomic<const char*> g_failed{""};

// True when this call is the one to fail; errno is then set.
bool Fails(const char* name) noexcept {
    // fetch_add returns the old count, so the first call is number 1. With InjectFault(3, ENOSPC),
    // an open, a write and then an fsync make the fsync fail with ENOSPC, and FailedCall() gives
    // "fsync".
    const uint64_t n = g_calls.fetch_add(1) + 1;
    // Only the exact number fails and every later call runs normally, so one injection yields at
    // most one failure.
    if (n != g_failAt.load()) return false;
    g_failed = name;
    errno = g_error.load();
    return true;
}

}  // namespace

int Open(const char* path, int flags, mode_t mode) noexcept {
    // An injected failure returns before the system call, so nothing reaches the disk.
    return Fails("open") ? -1 : ::open(path, flags, mode);
}
int OpenAt(int dirFd, const char* path, int flags, mode_t mode) noexcept {
    return Fails("openat") ? -1 : ::openat(dirFd, path, flags, mode);
}
ssize_t Read(int fd, void* buffer, std::size_t size) noexcept {
    return Fails("read") ? -1 : ::read(fd, buffer, size);
}
ssize_t Pread(int fd, void* buffer, std::size_t size, off_t offset) noexcept {
    return Fails("pread") ? -1 : ::pread(fd, buffer, size, offset);
}
ssize_t Write(int fd, const void* data, std::size_t size) noexcept {
    return Fails("write") ? -1 : ::write(fd, data, size);
}
ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t offset) noexcept {
    return Fails("pwrite") ? -1 : ::pwrite(fd, data, size, offset);
}
int Fsync(int fd) noexcept { return Fails("fsync") ? -1 : ::fsync(fd); }
int Ftruncate(int fd, off_t length) noexcept { return Fails("ftruncate") ? -1 : ::ftruncate(fd, length); }
int Fchmod(int fd, mode_t mode) noexcept { return Fails("fchmod") ? -1 : ::fchmod(fd, mode); }
int Rename(const char* from, const char* to) noexcept { return Fails("rename") ? -1 : ::rename(from, to); }
int RenameNoReplace(const char* from, const char* to) noexcept {
    // Only this check is counted: the fallback link and unlink below are made directly and are
    // never numbered or made to fail.
    if (Fails("renameat2")) return -1;
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS mean the flag or the call is not supported; any other error, EEXIST
    // included, is returned as it is.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without renameat2's flags: link() refuses an existing
    // target just the same.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}
int Link(const char* from, const char* to) noexcept { return Fails("link") ? -1 : ::link(from, to); }
int Mkdir(const char* path, mode_t mode) noexcept { return Fails("mkdir") ? -1 : ::mkdir(path, mode); }
char* Mkdtemp(char* pattern) noexcept { return Fails("mkdtemp") ? nullptr : ::mkdtemp(pattern); }
int Mkostemp(char* pattern, int flags) noexcept { return Fails("mkostemp") ? -1 : ::mkostemp(pattern, flags); }
ssize_t CopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t size) noexcept {
    return Fails("copy_file_range") ? -1 : ::copy_file_range(in, inOffset, out, outOffset, size, 0);
}
std::FILE* Fopen(const char* path, const char* mode) noexcept {
    return Fails("fopen") ? nullptr : std::fopen(path, mode);
}
std::FILE* Fdopen(int fd, const char* mode) noexcept { return Fails("fdopen") ? nullptr : ::fdopen(fd, mode); }
std::size_t Fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* f) noexcept {
    // fwrite gives 0 items when nothing was written, so a caller comparing the count sees a
    // failure.
    return Fails("fwrite") ? 0 : std::fwrite(data, size, count, f);
}
int Fflush(std::FILE* f) noexcept { return Fails("fflush") ? EOF : std::fflush(f); }
int Unlink(const char* path) noexcept {
    // Counting without failing keeps later numbers the same as in a run without injection; if
    // failAt lands on an Unlink's number, no call fails at all.
    g_calls.fetch_add(1);
    return ::unlink(path);
}

void InjectFault(uint64_t failAt, int error) noexcept {
    g_calls = 0;
    g_failed = "";
    g_error = error;
    // The target is stored after the counter is zeroed, so it is compared only with numbers from
    // the new run.
    g_failAt = failAt;
}
uint64_t CallCount() noexcept { return g_calls.load(); }
const char* FailedCall() noexcept { return g_failed.load(); }

}  // namespace lockvane::io
