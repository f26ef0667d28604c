// Every file operation of the sealing side goes through here, so that a
// test can make any one of them fail (as a full disk, a vanished folder or
// a refused rename would) and check that the run neither reports success
// nor loses or leaves anything. In a program nothing is ever set to fail and
// each call is the plain system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

namespace lockvane::io {

int Open(const char* path, int flags, mode_t mode = 0) noexcept;
int OpenAt(int dirFd, const char* path, int flags, mode_t mode = 0) noexcept;
ssize_t Read(int fd, void* buffer, std::size_t size) noexcept;
ssize_t Pread(int fd, void* buffer, std::size_t size, off_t offset) noexcept;
ssize_t Write(int fd, const void* data, std::size_t size) noexcept;
ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t offset) noexcept;
int Fsync(int fd) noexcept;
int Ftruncate(int fd, off_t length) noexcept;
int Fchmod(int fd, mode_t mode) noexcept;
int Rename(const char* from, const char* to) noexcept;
// Renames only when nothing is at `to` (EEXIST otherwise).
int RenameNoReplace(const char* from, const char* to) noexcept;
int Link(const char* from, const char* to) noexcept;
int Mkdir(const char* path, mode_t mode) noexcept;
char* Mkdtemp(char* pattern) noexcept;
int Mkostemp(char* pattern, int flags) noexcept;
ssize_t CopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t size) noexcept;
std::FILE* Fopen(const char* path, const char* mode) noexcept;
std::FILE* Fdopen(int fd, const char* mode) noexcept;
std::size_t Fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* f) noexcept;
int Fflush(std::FILE* f) noexcept;
// Cleanup: removing what a run made. Counted, never made to fail: a failed
// removal leaves a stale temporary that the next run clears.
int Unlink(const char* path) noexcept;

// Fault injection for tests. Every call above but Unlink counts one; the
// call whose number is `failAt` (from 1) fails with `error` (and a write
// that fails part-way writes nothing). 0 turns injection off.
void InjectFault(uint64_t failAt, int error) noexcept;
// The calls counted since the last InjectFault.
uint64_t CallCount() noexcept;
// The name of the call that was made to fail ("" when none was).
const char* FailedCall() noexcept;

}  // namespace lockvane::io
