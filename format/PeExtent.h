// Where a Windows program file's own bytes end, worked out from its PE
// headers, as ElfExtent does for an ELF file: the records of an archive
// follow the program image (and its certificate table, if it is signed).
// Also finds a section by name, where the Windows stub and merger carry
// their marker (a PE has no notes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/PositionalReader.h"

namespace lockvane {

// The end of the PE image: the furthest of the headers, the section table,
// the raw data of every section, the certificate table and a COFF symbol
// table with its string table. 0 when the bytes are not a PE file we can
// read (the caller then knows nothing about where its records may start).
uint64_t PeFileEnd(const CPositionalReader& file);

// The file contents of the first section named `name` (at most 8 bytes, as
// the section table holds it), cut to the section's size in memory where
// that is smaller (the rest is the file's alignment padding). Nothing when
// the file is no PE file we can read, has no such section, or the section
// is larger than `maxSize`.
std::optional<std::string> FindPeSection(const CPositionalReader& file, std::string_view name,
                                         std::size_t maxSize = 4096);

}  // namespace lockvane
