// ELF header walk for the end of the program's own bytes.
#include "format/ElfExtent.h"

#include <algorithm>


namespace lockvane {
namespace {

constexpr uint32_t kSectionNoBits = 8;  // SHT_NOBITS: takes no room in the file
constexpr uint32_t kSectionNote = 7;    // SHT_NOTE
constexpr uint32_t kSegmentNote = 4;    // PT_NOTE
// A note area larger than this is not one a program of ours carries.
constexpr uint64_t kMaxNoteArea = 1 << 20;
// When e_phnum equals this, the real program header count is in sh_info of section header 0, which
// is ELF's extended numbering.
constexpr uint16_t kManyHeaders = 0xFFFF;  // PN_XNUM

// a + b, or false on overflow.
bool Add(uint64_t a, uint64_t b, uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// Rounds v up to a multiple of align, so AlignUp(5, 4) is 8 and AlignUp(8, 4) stays 8. Here v
// comes from a 4-byte field, so the sum cannot wrap.
uint64_t AlignUp(uint64_t v, uint64_t align) { return (v + align - 1) / align * align; }

// Looks through one note area (a section or a segment): each note is a
// 12-byte head (name size, descriptor size, type), the name and the
// descriptor, each padded to the area's alignment (4, or 8 for some 64-bit
// notes).
std::optional<std::string> FindNoteIn(CFieldReader& r, uint64_t offset, uint64_t size, uint64_t align,
                                      std::string_view owner, uint32_t type, std::size_t maxSize) {
    // Any alignment other than 8, including 0 or 1, is read as 4.
    align = align == 8 ? 8 : 4;
    // Caps the walk and refuses an area that file.Holds does not accept, before any note is read.
    if (size > kMaxNoteArea || !r.file.Holds(offset, size)) return std::nullopt;
    uint64_t at = 0;
    // Fewer than 12 remaining bytes cannot hold a head and are ignored.
    while (size - at >= 12) {
        uint64_t nameSize = r.Field(offset + at, 4);
        uint64_t descSize = r.Field(offset + at + 4, 4);
        uint64_t noteType = r.Field(offset + at + 8, 4);
        if (!r.bOk) return std::nullopt;
        // For nameSize 5, descSize 6 and align 4 this gives nameAt 12, descAt 20 and next 28.
        uint64_t nameAt = at + 12;
        uint64_t descAt = nameAt + AlignUp(nameSize, align);
        uint64_t next = descAt + AlignUp(descSize, align);
        // Sizes fit in 32 bits, so these sums cannot wrap. A note that runs past the area abandons
        // the whole area rather than being skipped.
        if (nameSize > size || descSize > size || next > size) return std::nullopt;
        // The name is stored with its terminating NUL.
        if (noteType == type && nameSize == owner.size() + 1 && descSize <= maxSize) {
            // The checks above bound both buffers: the name to owner.size() + 1 bytes and the
            // descriptor to maxSize.
            std::string name(nameSize, '\0');
            std::string desc(descSize, '\0');
            if (!r.file.ReadAt(offset + nameAt, name.data(), nameSize) ||
                !r.file.ReadAt(offset + descAt, desc.data(), descSize))
                return std::nullopt;
            // A match returns at once, so the first matching note in the area wins.
            if (std::string_view(name).substr(0, owner.size()) == owner && name.back() == '\0') return desc;
        }
        at = next;
    }
    return std::nullopt;
}

}  // namespace

uint64_t ElfFileEnd(const CPositionalReader& file) {
    uint8_t ident[16];
    // In e_ident, the class must be 1 or 2 (32- or 64-bit) and the data encoding 1 or 2 (little-
    // or big-endian); anything else gives 0.
    if (!file.ReadAt(0, ident, sizeof ident)) return 0;
    if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return 0;
    const bool wide = ident[4] == 2;
    if (ident[4] != 1 && ident[4] != 2) return 0;
    if (ident[5] != 1 && ident[5] != 2) return 0;
    CFieldReader r{file, ident[5] == 2};

    // Offsets of the header fields in the 32- and 64-bit layouts.
    const std::size_t addr = wide ? 8 : 4;
    // These read e_phoff, e_shoff, e_ehsize, e_phentsize, e_phnum, e_shentsize and e_shnum.
    uint64_t phoff = r.Field(wide ? 32 : 28, addr);
    uint64_t shoff = r.Field(wide ? 40 : 32, addr);
    uint64_t ehsize = r.Field(wide ? 52 : 40, 2);
    uint64_t phentsize = r.Field(wide ? 54 : 42, 2);
    uint64_t phnum = r.Field(wide ? 56 : 44, 2);
    uint64_t shentsize = r.Field(wide ? 58 : 46, 2);
    uint64_t shnum = r.Field(wide ? 60 : 48, 2);
    if (!r.bOk || ehsize < (wide ? 64u : 52u)) return 0;

    // Large counts live in the first section header instead.
    if (shoff != 0 && (shnum == 0 || phnum == kManyHeaders)) {
        // Section header 0 must be a full entry before its sh_size (the section count) or its
        // sh_info (the program header count) is read.
        if (shentsize < (wide ? 64u : 40u)) return 0;
        if (shnum == 0) shnum = r.Field(shoff + (wide ? 32 : 20), addr);
        if (phnum == kManyHeaders) phnum = r.Field(shoff + (wide ? 44 : 28), 4);
        if (!r.bOk) return 0;
    }
    // Counts beyond what any real program has are not an ELF file we made.
    if (phnum > 0x10000 || shnum > 0x10000) return 0;

    uint64_t end = ehsize, tableEnd = 0;
    if (phnum) {
        if (phentsize < (wide ? 56u : 32u)) return 0;
        // Once the table's end fits in 64 bits, each phoff + i * phentsize in the loop fits too.
        if (!Add(phoff, phnum * phentsize, tableEnd)) return 0;
        end = std::max(end, tableEnd);
        for (uint64_t i = 0; i < phnum; ++i) {
            uint64_t at = phoff + i * phentsize, segmentEnd = 0;
            // These are p_offset and p_filesz; only the file size occupies bytes in the file.
            uint64_t offset = r.Field(at + (wide ? 8 : 4), addr);
            uint64_t fileSize = r.Field(at + (wide ? 32 : 16), addr);
            if (!r.bOk || !Add(offset, fileSize, segmentEnd)) return 0;
            end = std::max(end, segmentEnd);
        }
    }
    if (shoff && shnum) {
        if (shentsize < (wide ? 64u : 40u)) return 0;
        if (!Add(shoff, shnum * shentsize, tableEnd)) return 0;
        end = std::max(end, tableEnd);
        for (uint64_t i = 0; i < shnum; ++i) {
            uint64_t at = shoff + i * shentsize, sectionEnd = 0;
            uint64_t type = r.Field(at + 4, 4);
            uint64_t offset = r.Field(at + (wide ? 24 : 16), addr);
            uint64_t size = r.Field(at + (wide ? 32 : 20), addr);
            if (!r.bOk) return 0;
            // NOBITS sections take no file bytes. Section 0 is skipped because its sh_size may
            // hold the extended section count.
            if (type == kSectionNoBits || i == 0) continue;
            if (!Add(offset, size, sectionEnd)) return 0;
            end = std::max(end, sectionEnd);
        }
    }
    // The end comes from the headers alone and is not compared with the file's size.
    return end;
}

std::optional<std::string> FindElfNote(const CPositionalReader& file, std::string_view owner, uint32_t type,
                                       std::size_t maxSize) {
    uint8_t ident[16];
    if (!file.ReadAt(0, ident, sizeof ident)) return std::nullopt;
    if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return std::nullopt;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) return std::nullopt;
    const bool wide = ident[4] == 2;
    CFieldReader r{file, ident[5] == 2};
    const std::size_t addr = wide ? 8 : 4;
    uint64_t phoff = r.Field(wide ? 32 : 28, addr);
    uint64_t shoff = r.Field(wide ? 40 : 32, addr);
    uint64_t phentsize = r.Field(wide ? 54 : 42, 2);
    uint64_t phnum = r.Field(wide ? 56 : 44, 2);
    uint64_t shentsize = r.Field(wide ? 58 : 46, 2);
    uint64_t shnum = r.Field(wide ? 60 : 48, 2);
    // A failed read or an oversized count means no note rather than an error.
    if (!r.bOk || phnum > 0x10000 || shnum > 0x10000) return std::nullopt;

    // Sections first: they name each note area exactly.
    if (shoff && shnum && shentsize >= (wide ? 64u : 40u)) {
        for (uint64_t i = 1; i < shnum; ++i) {
            uint64_t at = shoff + i * shentsize;
            uint64_t sectionType = r.Field(at + 4, 4);
            uint64_t offset = r.Field(at + (wide ? 24 : 16), addr);
            uint64_t size = r.Field(at + (wide ? 32 : 20), addr);
            uint64_t align = r.Field(at + (wide ? 48 : 32), addr);
            if (!r.bOk) return std::nullopt;
            if (sectionType != kSectionNote) continue;
            if (auto desc = FindNoteIn(r, offset, size, align, owner, type, maxSize)) return desc;
            // FindNoteIn may leave bOk false. Clearing it lets the next section be read, so one
            // bad area does not hide a later note.
            r.bOk = true;
        }
    }
    // Segments are searched whenever the sections yielded nothing, not only when section headers
    // are absent.
    if (phnum && phentsize >= (wide ? 56u : 32u)) {
        for (uint64_t i = 0; i < phnum; ++i) {
            uint64_t at = phoff + i * phentsize;
            uint64_t segmentType = r.Field(at, 4);
            uint64_t offset = r.Field(at + (wide ? 8 : 4), addr);
            uint64_t size = r.Field(at + (wide ? 32 : 16), addr);
            uint64_t align = r.Field(at + (wide ? 48 : 28), addr);
            if (!r.bOk) return std::nullopt;
            if (segmentType != kSegmentNote) continue;
            if (auto desc = FindNoteIn(r, offset, size, align, owner, type, maxSize)) return desc;
            r.bOk = true;
        }
    }
    return std::nullopt;
}

}  // namespace lockvane
