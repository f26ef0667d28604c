// ELF or PE: the program image's end, for a reader that does not run it.
#include "format/ProgramImage.h"

#include "format/ElfExtent.h"
#include "format/PeExtent.h"

namespace lockvane {

uint64_t ProgramImageEnd(const CPositionalReader& file) {
    if (const uint64_t end = ElfFileEnd(file)) return end;
    return PeFileEnd(file);
}

}  // namespace lockvane
