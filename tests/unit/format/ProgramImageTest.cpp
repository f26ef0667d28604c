// Where a program in front of an archive ends, read from its headers: PE32
// and PE32+ programs, with the symbols an unstripped program keeps and with
// a signature's certificate table; headers cut short are no program.
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "format/PeExtent.h"
#include "format/ProgramImage.h"

namespace lockvane::test {
namespace {

void Put(Bytes& b, std::size_t at, uint64_t value, std::size_t size) {
    if (b.size() < at + size) b.resize(at + size, 0);
    for (std::size_t i = 0; i < size; ++i) b[at + i] = uint8_t(value >> (8 * i));
}

struct PeShape {
    bool plus = true;               // PE32+ (else PE32)
    uint32_t sectionEnd = 0x600;    // the last section's raw data ends here
    uint32_t symbols = 0;           // COFF symbols after the sections
    uint32_t stringTable = 0;       // their names' table size
    uint32_t certificate = 0;       // a certificate table of this size after everything
};

// A PE image of two sections laid out as `shape` says, and where it ends.
std::pair<Bytes, uint64_t> MakePe(const PeShape& shape) {
    Bytes b(0x200, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put(b, 0x3C, 0x80, 4);
    const std::size_t coff = 0x84, optional = coff + 20;
    const std::size_t optionalSize = shape.plus ? 240 : 224;
    Put(b, 0x80, 0x00004550, 4);
    Put(b, coff, shape.plus ? 0x8664 : 0x14C, 2);
    Put(b, coff + 2, 2, 2);
    Put(b, coff + 16, optionalSize, 2);
    Put(b, optional, shape.plus ? 0x20B : 0x10B, 2);
    Put(b, optional + 60, 0x200, 4);  // SizeOfHeaders
    Put(b, optional + (shape.plus ? 108 : 92), 16, 4);
    const std::size_t sections = optional + optionalSize;
    Put(b, sections + 16, 0x200, 4);  // .text: 0x200..0x400
    Put(b, sections + 20, 0x200, 4);
    Put(b, sections + 40 + 16, shape.sectionEnd - 0x400, 4);  // .data: 0x400..sectionEnd
    Put(b, sections + 40 + 20, 0x400, 4);
    uint64_t end = shape.sectionEnd;
    b.resize(end, 0x90);
    if (shape.symbols) {
        Put(b, coff + 8, end, 4);
        Put(b, coff + 12, shape.symbols, 4);
        end += 18ull * shape.symbols;
        Put(b, end, shape.stringTable, 4);
        end += shape.stringTable;
        b.resize(end, 0x41);
    }
    if (shape.certificate) {
        const std::size_t directory = optional + (shape.plus ? 112 : 96) + 4 * 8;
        Put(b, directory, end, 4);
        Put(b, directory + 4, shape.certificate, 4);
        end += shape.certificate;
        b.resize(end, 0x30);
    }
    return {b, end};
}

TEST(ProgramImage, PeImagesEndAfterTheirLastPart) {
    struct Case {
        const char* what;
        PeShape shape;
    } cases[] = {
        {"PE32+", {}},
        {"PE32", {false}},
        {"symbols and their names", {true, 0x600, 3, 20}},
        {"a certificate table", {true, 0x600, 0, 0, 0x48}},
        {"PE32 with symbols and a certificate", {false, 0x800, 5, 4, 0x100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [bytes, end] = MakePe(c.shape);
        // Whatever follows (an archive) is not part of the image.
        Bytes withArchive = bytes;
        withArchive.resize(bytes.size() + 100, 0xEE);
        CMemoryReader reader(withArchive.data(), withArchive.size());
        EXPECT_EQ(PeFileEnd(reader), end);
        EXPECT_EQ(ProgramImageEnd(reader), end);
    }
}

TEST(ProgramImage, CutOrForeignHeadersAreNoProgram) {
    auto [bytes, end] = MakePe({});
    for (std::size_t size : {std::size_t(2), std::size_t(0x40), std::size_t(0x84), std::size_t(0x100)}) {
        CMemoryReader cut(bytes.data(), size);
        EXPECT_EQ(ProgramImageEnd(cut), 0u) << size;
    }
    Bytes noSignature = bytes;
    noSignature[0x80] = 'X';
    CMemoryReader bad(noSignature.data(), noSignature.size());
    EXPECT_EQ(ProgramImageEnd(bad), 0u);
    const std::string text = "MZ is where this text begins, but it is no program";
    CMemoryReader plain(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(ProgramImageEnd(plain), 0u);
    // This system's stub is an ELF program: its image is the whole file.
    const Bytes stub = ReadFileBytes(BuiltProgram("Unsealer.exe"));
    CMemoryReader elf(stub.data(), stub.size());
    EXPECT_EQ(ProgramImageEnd(elf), stub.size());
}

}  // namespace
}  // namespace lockvane::test
