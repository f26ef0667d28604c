// Where a Windows program file's own bytes end, worked out from its PE
// headers, as ElfExtent does for an ELF file: the records of an archive
// follow the program image and its certificate table.
#pragma once

#include <cstdint>

#include "format/PositionalReader.h"

namespace lockvane {

// The end of the PE image: the furthest of the headers, the raw data of
// every section and the certificate table. 0 when the bytes are not a PE
// file we can read.
uint64_t PeFileEnd(const CPositionalReader& file);

}  // namespace lockvane
