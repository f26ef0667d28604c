// The PE walk: the DOS stub points at the "PE\0\0" signature, which is
// followed by the file header, the optional header (its data directories
// hold the certificate table, whose "address" is a file offset) and the
// section table.
#include "format/PeExtent.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteOrder.h"

namespace lockvane {
namespace {

unsigned LoadLe16(const uint8_t* p) noexcept { return unsigned(p[0]) | (unsigned(p[1]) << 8); }

}  // namespace

uint64_t PeFileEnd(const CPositionalReader& file) {
    uint8_t dos[64];
    if (!file.ReadAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
    const uint64_t peOffset = LoadLe32(dos + 60);
    uint8_t head[24];
    if (!file.ReadAt(peOffset, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return 0;
    const unsigned sections = LoadLe16(head + 6);
    const unsigned optionalSize = LoadLe16(head + 20);
    const uint64_t optionalStart = peOffset + 24;
    uint8_t optional[240] = {};
    if (optionalSize < 2 || !file.ReadAt(optionalStart, optional, std::min<std::size_t>(optionalSize, sizeof optional)))
        return 0;
    uint64_t end = optionalStart + optionalSize + uint64_t(sections) * 40;
    // PE32+ (0x20b) has its data directories at 112, PE32 (0x10b) at 96;
    // the certificate table is the fifth.
    const unsigned magic = LoadLe16(optional);
    const std::size_t directories = magic == 0x20b ? 112 : magic == 0x10b ? 96 : 0;
    if (!directories) return 0;
    const std::size_t count = LoadLe32(optional + directories - 4);
    if (count > 4 && directories + 5 * 8 <= std::min<std::size_t>(optionalSize, sizeof optional)) {
        const uint64_t certOffset = LoadLe32(optional + directories + 4 * 8);
        const uint64_t certSize = LoadLe32(optional + directories + 4 * 8 + 4);
        if (certSize) end = std::max(end, certOffset + certSize);
    }
    for (unsigned i = 0; i < sections; ++i) {
        uint8_t section[40];
        if (!file.ReadAt(optionalStart + optionalSize + uint64_t(i) * 40, section, sizeof section)) return 0;
        const uint64_t rawSize = LoadLe32(section + 16), rawOffset = LoadLe32(section + 20);
        if (rawSize) end = std::max(end, rawOffset + rawSize);
    }
    return end <= file.Size() ? end : 0;
}

}  // namespace lockvane
