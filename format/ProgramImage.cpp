// ELF or PE: the program image's end, for a reader that does not run it.
#include "format/ProgramImage.h"

#include <algorithm>

#include "format/ElfExtent.h"

namespace lockvane {
namespace {

// Little-endian fields; a read beyond the file sets bOk false.
struct CLittleEndianReader {
    const CPositionalReader& file;
    bool bOk = true;

    uint64_t Field(uint64_t offset, std::size_t size) {
        uint8_t b[8] = {};
        if (!bOk || !file.ReadAt(offset, b, size)) {
            bOk = false;
            return 0;
        }
        uint64_t v = 0;
        for (std::size_t i = size; i-- > 0;) v = (v << 8) | b[i];
        return v;
    }
};

constexpr uint16_t kPe32 = 0x10B;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint64_t kCertificateDirectory = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kSymbolSize = 18;  // one COFF symbol table entry

}  // namespace

uint64_t PeImageEnd(const CPositionalReader& file) {
    CLittleEndianReader r{file};
    if (r.Field(0, 2) != 0x5A4D) return 0;  // "MZ"
    const uint64_t pe = r.Field(0x3C, 4);
    if (!r.bOk || r.Field(pe, 4) != 0x00004550) return 0;  // "PE\0\0"
    const uint64_t coff = pe + 4;
    const uint64_t sections = r.Field(coff + 2, 2);
    const uint64_t symbolTable = r.Field(coff + 8, 4);
    const uint64_t symbols = r.Field(coff + 12, 4);
    const uint64_t optionalSize = r.Field(coff + 16, 2);
    const uint64_t optional = coff + 20;
    const uint64_t magic = r.Field(optional, 2);
    if (!r.bOk || (magic != kPe32 && magic != kPe32Plus)) return 0;
    const bool plus = magic == kPe32Plus;
    const uint64_t directoryCount = r.Field(optional + (plus ? 108 : 92), 4);
    const uint64_t directories = optional + (plus ? 112 : 96);
    if (!r.bOk || directories > optional + optionalSize) return 0;

    // Every offset below is at most 32 bits wide: no sum overflows.
    uint64_t end = r.Field(optional + 60, 4);  // SizeOfHeaders
    const uint64_t sectionTable = optional + optionalSize;
    end = std::max(end, sectionTable + sections * kSectionHeaderSize);
    for (uint64_t i = 0; i < sections; ++i) {
        const uint64_t at = sectionTable + i * kSectionHeaderSize;
        const uint64_t rawSize = r.Field(at + 16, 4);
        const uint64_t rawOffset = r.Field(at + 20, 4);
        if (rawSize) end = std::max(end, rawOffset + rawSize);
    }
    // A program that is not stripped keeps its symbols, and their names
    // after them, beyond the last section.
    if (symbolTable) {
        const uint64_t stringTable = symbolTable + symbols * kSymbolSize;
        const uint64_t strings = r.Field(stringTable, 4);
        end = std::max(end, stringTable + std::max<uint64_t>(strings, 4));
    }
    // A signature's certificates follow everything else; their directory
    // entry holds a file offset, not an address.
    if (directoryCount > kCertificateDirectory &&
        directories + (kCertificateDirectory + 1) * 8 <= optional + optionalSize) {
        const uint64_t offset = r.Field(directories + kCertificateDirectory * 8, 4);
        const uint64_t size = r.Field(directories + kCertificateDirectory * 8 + 4, 4);
        if (offset && size) end = std::max(end, offset + size);
    }
    if (!r.bOk) return 0;
    return end;
}

uint64_t ProgramImageEnd(const CPositionalReader& file) {
    if (const uint64_t end = ElfFileEnd(file)) return end;
    return PeImageEnd(file);
}

}  // namespace lockvane
