// Where a program file's own bytes end, worked out from its ELF headers, so
// the stub can tell "nothing appended" from an archive whose records are
// damaged, and no record is ever read out of the program itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace lockvane {

class CArchiveFile;

// Reads exactly `size` bytes at `offset`; false when it can't.
using ByteReader = std::function<bool(uint64_t offset, void* buffer, std::size_t size)>;

// The end of the ELF image: the furthest of the ELF header, the program
// header table, the section header table and the file contents of every
// segment and section. 0 when the bytes are not an ELF file we can read
// (the caller then knows nothing about where its records may start).
uint64_t ElfFileEnd(const ByteReader& read);
uint64_t ElfFileEnd(const CArchiveFile& file);

}  // namespace lockvane
