// Other systems' programs as the front ends meet them: the aarch64 build's
// ELF walk and marker, a PE image's end and marker section (a PE laid out
// field by field here, and the mingw build's programs when they are built).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "TestSupport.h"
#include "format/ElfExtent.h"
#include "format/PeExtent.h"
#include "format/ProgramMarker.h"
#include "format/PositionalReader.h"

namespace lockvane {
namespace {
using test::Bytes;

void Put(Bytes& b, std::size_t at, uint64_t value, std::size_t size) {
    if (b.size() < at + size) b.resize(at + size);
    for (std::size_t i = 0; i < size; ++i) b[at + i] = uint8_t(value >> (8 * i));
}

// A PE32+ image: headers to 0x400, ".text" raw data 0x400-0x600 (0x100 in
// memory), ".lvnote" raw data 0x600-0x800 holding `note`, and, when
// `certificate` is not 0, a certificate table of that size at 0x800.
Bytes HandMadePe(const std::string& note, uint32_t certificate = 0) {
    Bytes b(0x800, 0);
    b[0] = 'M';
    b[1] = 'Z';
    const std::size_t pe = 0x40;
    Put(b, 0x3C, pe, 4);
    std::memcpy(&b[pe], "PE\0\0", 4);
    const std::size_t coff = pe + 4, optional = coff + 20, optionalSize = 112 + 16 * 8;
    Put(b, coff, 0x8664, 2);         // x86-64
    Put(b, coff + 2, 2, 2);          // sections
    Put(b, coff + 16, optionalSize, 2);
    Put(b, optional, 0x20B, 2);      // PE32+
    Put(b, optional + 60, 0x400, 4); // SizeOfHeaders
    Put(b, optional + 108, 16, 4);   // directories
    if (certificate) {
        Put(b, optional + 112 + 4 * 8, 0x800, 4);
        Put(b, optional + 112 + 4 * 8 + 4, certificate, 4);
        b.resize(0x800 + certificate, 0x5A);
    }
    const std::size_t table = optional + optionalSize;
    std::memcpy(&b[table], ".text", 5);
    Put(b, table + 8, 0x100, 4);
    Put(b, table + 16, 0x200, 4);
    Put(b, table + 20, 0x400, 4);
    std::memcpy(&b[table + 40], ".lvnote", 7);
    Put(b, table + 40 + 8, note.size(), 4);
    Put(b, table + 40 + 16, 0x200, 4);
    Put(b, table + 40 + 20, 0x600, 4);
    std::memcpy(&b[0x600], note.data(), note.size());
    return b;
}

constexpr char kDescriptor[] = "kind=stub\nversion=" LOCKVANE_VERSION "\nformats=classic\n";

std::string NoteBytes() {
    constexpr auto note = MakeProgramNote(kDescriptor);
    return std::string(reinterpret_cast<const char*>(&note), sizeof note);
}

TEST(PeExtent, TheImageEndsAfterItsSectionsAndCertificates) {
    struct Case {
        const char* what;
        Bytes bytes;
        uint64_t end;
    } cases[] = {
        {"sections", HandMadePe(NoteBytes()), 0x800},
        {"certificate table", HandMadePe(NoteBytes(), 0x108), 0x908},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PeFileEnd(CMemoryReader(c.bytes.data(), c.bytes.size())), c.end);
        // Records appended after the image change nothing.
        Bytes archive = c.bytes;
        archive.insert(archive.end(), 5000, 0xEE);
        EXPECT_EQ(PeFileEnd(CMemoryReader(archive.data(), archive.size())), c.end);
    }
}

TEST(PeExtent, FilesThatAreNoPeImageHaveNoEnd) {
    const Bytes good = HandMadePe(NoteBytes());
    auto damaged = [&](std::size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"no MZ", damaged(0, 'X')},
        {"no PE signature", damaged(0x41, 'X')},
        {"PE offset beyond the file", damaged(0x3D, 0x70)},
        {"unknown optional header", damaged(0x40 + 24, 0x0C)},
        {"too many sections", damaged(0x40 + 6, 200)},
        {"cut in the section table", Bytes(good.begin(), good.begin() + 0x160)},
        {"empty", Bytes{}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PeFileEnd(CMemoryReader(c.bytes.data(), c.bytes.size())), 0u);
        EXPECT_FALSE(ReadProgramMarker(CMemoryReader(c.bytes.data(), c.bytes.size())));
    }
    // An ELF program is not a PE one, and the reverse.
    Bytes elf = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe"));
    EXPECT_EQ(PeFileEnd(CMemoryReader(elf.data(), elf.size())), 0u);
    EXPECT_EQ(ElfFileEnd(CMemoryReader(good.data(), good.size())), 0u);
}

TEST(PeExtent, TheMarkerSectionIsReadAsNoteOrAsText) {
    for (const std::string& contents : {NoteBytes(), std::string(kDescriptor)}) {
        Bytes pe = HandMadePe(contents);
        CMemoryReader reader(pe.data(), pe.size());
        auto section = FindPeSection(reader, ".lvnote");
        ASSERT_TRUE(section);
        // Cut to its size in memory, not the file's 0x200 of padding.
        EXPECT_EQ(*section, contents);
        auto marker = ReadProgramMarker(reader);
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->kind, kStubKind);
        EXPECT_EQ(marker->version, LOCKVANE_VERSION);
        EXPECT_EQ(marker->formats, std::vector<std::string>{kClassicFormatName});
    }
    Bytes pe = HandMadePe(NoteBytes());
    EXPECT_FALSE(FindPeSection(CMemoryReader(pe.data(), pe.size()), ".missing"));
    // A note whose descriptor size overruns its section is no marker.
    std::string lying = NoteBytes();
    lying[4] = char(0x7F);
    Bytes bad = HandMadePe(lying);
    EXPECT_FALSE(ReadProgramMarker(CMemoryReader(bad.data(), bad.size())));
}

// The other systems' programs of this build, when it made them.
TEST(ForeignPrograms, EveryBuiltSystemsProgramsCarryTheirMarkerAndEnd) {
    int found = 0;
    for (const char* system : {"linux-aarch64", "windows-x86_64"}) {
        for (auto [program, kind] : {std::pair{"Unsealer.exe", kStubKind}, std::pair{"Joiner.exe", kMergerKind}}) {
            const std::string path = test::BuiltProgram(std::string(system) + "/" + program);
            if (!std::filesystem::exists(path)) continue;
            SCOPED_TRACE(path);
            ++found;
            Bytes bytes = test::ReadFileBytes(path);
            CMemoryReader reader(bytes.data(), bytes.size());
            const bool windows = std::string(system) == "windows-x86_64";
            // Nothing follows a program as built: its image is the whole file.
            EXPECT_EQ(windows ? PeFileEnd(reader) : ElfFileEnd(reader), bytes.size());
            if (!windows) {
                ASSERT_GE(bytes.size(), 20u);
                EXPECT_EQ(bytes[18] | bytes[19] << 8, 183);  // EM_AARCH64
            }
            auto marker = ReadProgramMarker(reader);
            ASSERT_TRUE(marker) << "no marker";
            EXPECT_EQ(marker->kind, kind);
            EXPECT_EQ(marker->version, LOCKVANE_VERSION);
        }
    }
    if (found == 0) GTEST_SKIP() << "no other system's programs are built here";
}

}  // namespace
}  // namespace lockvane
