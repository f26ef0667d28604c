// PE header walk for the end of the program's own bytes and its sections.
#include "format/PeExtent.h"

#include <algorithm>
#include <cstring>

namespace lockvane {
namespace {

constexpr uint32_t kCertificateDirectory = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 18;
// Windows loads no image with more sections than this.
constexpr uint32_t kMaxSections = 96;

// What the walk needs from the headers.
struct PeLayout {
    uint64_t sectionTable = 0;  // file offset of the first section header
    uint32_t sections = 0;
    uint64_t headersSize = 0;   // SizeOfHeaders
    uint64_t certificateAt = 0, certificateSize = 0;
    uint64_t symbolsAt = 0, symbols = 0;
};

std::optional<PeLayout> ReadLayout(const CPositionalReader& file) {
    CFieldReader r{file};
    uint8_t mz[2];
    if (!file.ReadAt(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return std::nullopt;
    const uint64_t pe = r.Field(0x3C, 4);
    uint8_t signature[4];
    if (!r.bOk || !file.ReadAt(pe, signature, 4) || std::memcmp(signature, "PE\0\0", 4) != 0) return std::nullopt;
    const uint64_t coff = pe + 4;
    PeLayout layout;
    layout.sections = uint32_t(r.Field(coff + 2, 2));
    layout.symbolsAt = r.Field(coff + 8, 4);
    layout.symbols = r.Field(coff + 12, 4);
    const uint64_t optionalSize = r.Field(coff + 16, 2);
    const uint64_t optional = coff + 20;
    const uint64_t magic = r.Field(optional, 2);
    if (!r.bOk || (magic != kPe32Magic && magic != kPe32PlusMagic) || layout.sections > kMaxSections)
        return std::nullopt;
    const bool plus = magic == kPe32PlusMagic;
    // SizeOfHeaders lies at the same place in both layouts; the data
    // directories follow the fields that are 8 bytes wide in PE32+.
    layout.headersSize = r.Field(optional + 60, 4);
    const uint64_t directoryCount = r.Field(optional + (plus ? 108 : 92), 4);
    const uint64_t directories = optional + (plus ? 112 : 96);
    if (!r.bOk) return std::nullopt;
    if (directoryCount > kCertificateDirectory &&
        directories + (kCertificateDirectory + 1) * 8 <= optional + optionalSize) {
        // The certificate table's "address" is a file offset, not an RVA.
        layout.certificateAt = r.Field(directories + kCertificateDirectory * 8, 4);
        layout.certificateSize = r.Field(directories + kCertificateDirectory * 8 + 4, 4);
    }
    layout.sectionTable = optional + optionalSize;
    if (!r.bOk) return std::nullopt;
    return layout;
}

}  // namespace

uint64_t PeFileEnd(const CPositionalReader& file) {
    auto layout = ReadLayout(file);
    if (!layout) return 0;
    CFieldReader r{file};
    // 32-bit fields throughout: no sum below can overflow 64 bits.
    uint64_t end = std::max<uint64_t>(layout->headersSize,
                                      layout->sectionTable + uint64_t(layout->sections) * kSectionHeaderSize);
    for (uint32_t i = 0; i < layout->sections; ++i) {
        const uint64_t at = layout->sectionTable + uint64_t(i) * kSectionHeaderSize;
        const uint64_t rawSize = r.Field(at + 16, 4);
        const uint64_t rawAt = r.Field(at + 20, 4);
        if (!r.bOk) return 0;
        if (rawSize) end = std::max(end, rawAt + rawSize);
    }
    if (layout->certificateSize) end = std::max(end, layout->certificateAt + layout->certificateSize);
    if (layout->symbolsAt) {
        // The string table follows the symbols and starts with its own size.
        const uint64_t strings = layout->symbolsAt + layout->symbols * kSymbolSize;
        uint64_t stringsSize = r.Field(strings, 4);
        if (!r.bOk) {
            stringsSize = 0;  // a table cut off: the symbols end the image
            r.bOk = true;
        }
        end = std::max(end, strings + stringsSize);
    }
    return end;
}

std::optional<std::string> FindPeSection(const CPositionalReader& file, std::string_view name, std::size_t maxSize) {
    if (name.size() > 8) return std::nullopt;
    auto layout = ReadLayout(file);
    if (!layout) return std::nullopt;
    CFieldReader r{file};
    for (uint32_t i = 0; i < layout->sections; ++i) {
        const uint64_t at = layout->sectionTable + uint64_t(i) * kSectionHeaderSize;
        char sectionName[8];
        if (!file.ReadAt(at, sectionName, 8)) return std::nullopt;
        const std::string_view stored(sectionName, strnlen(sectionName, 8));
        if (stored != name) continue;
        const uint64_t memorySize = r.Field(at + 8, 4);
        const uint64_t rawSize = r.Field(at + 16, 4);
        const uint64_t rawAt = r.Field(at + 20, 4);
        if (!r.bOk) return std::nullopt;
        const uint64_t size = memorySize ? std::min(memorySize, rawSize) : rawSize;
        if (size > maxSize || !file.Holds(rawAt, size)) return std::nullopt;
        std::string contents(size, '\0');
        if (size && !file.ReadAt(rawAt, contents.data(), size)) return std::nullopt;
        return contents;
    }
    return std::nullopt;
}

}  // namespace lockvane
