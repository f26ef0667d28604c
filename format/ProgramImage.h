// Where the program in front of an archive ends, whichever system the
// program was built for: the reader of an archive that does not run it
// needs this to know where the records may begin.
#pragma once

#include <cstdint>

#include "format/PositionalReader.h"

namespace lockvane {

// The end of the program image at the start of `file`: an ELF program of
// any machine (ElfExtent.h) or a Windows PE program (PeExtent.h: its
// headers, sections, symbol table and certificate table). 0 when the file
// begins with neither.
uint64_t ProgramImageEnd(const CPositionalReader& file);

}  // namespace lockvane
