// Where a program file's own bytes end, worked out from its ELF headers, so
// the stub can tell "nothing appended" from an archive whose records are
// damaged, and no record is ever read out of the program itself.
#pragma once

#include <cstdint>

#include "format/PositionalReader.h"

namespace lockvane {

// The end of the ELF image: the furthest of the ELF header, the program
// header table, the section header table and the file contents of every
// segment and section. 0 when the bytes are not an ELF file we can read
// (the caller then knows nothing about where its records may start).
uint64_t ElfFileEnd(const CPositionalReader& file);

}  // namespace lockvane
