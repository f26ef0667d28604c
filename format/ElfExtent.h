// Where a program file's own bytes end, worked out from its ELF headers, so
// the stub can tell "nothing appended" from an archive whose records are
// damaged, and no record is ever read out of the program itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/PositionalReader.h"

namespace lockvane {

// The end of the ELF image: the furthest of the ELF header, the program
// header table, the section header table and the file contents of every
// segment and section. 0 when the bytes are not an ELF file we can read
// (the caller then knows nothing about where its records may start).
uint64_t ElfFileEnd(const CPositionalReader& file);

// The descriptor of the first note named `owner` with `type` in the file's
// note sections (or, when the section headers are gone, its note segments);
// nothing when the file is no ELF file we can read or carries no such note.
// Descriptors longer than `maxSize` bytes are passed over.
std::optional<std::string> FindElfNote(const CPositionalReader& file, std::string_view owner, uint32_t type,
                                       std::size_t maxSize = 4096);

}  // namespace lockvane
