// The piece table: exact bytes of what is written, and a reader that turns
// every kind of damage into an error instead of a crash or a huge allocation.
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "format/PieceTable.h"
#include "platform/ByteOrder.h"

namespace lockvane {
namespace {
using test::Bytes;

// Each field is a little-endian 32-bit value. T is 24 because it counts both entries, 2 × (4-byte
// length + 8 name bytes), but not the 12-byte footer of T, N and the constant 1.
TEST(PieceTable, GoldenTwoPieces) {
    // Worked out by hand from the layout: L1 "1_ab.exe" L2 "2_ab.exe" T N 1.
    const Bytes expected = {8, 0, 0, 0, '1', '_', 'a', 'b', '.', 'e', 'x', 'e',
                            8, 0, 0, 0, '2', '_', 'a', 'b', '.', 'e', 'x', 'e',
                            24, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(BuildPieceTable({"1_ab.exe", "2_ab.exe"}), expected);
}

// The number comes first, then an underscore, then the base unchanged (its space included), then
// .exe.
TEST(PieceTable, NamesAreNumberUnderscoreBaseExe) {
    EXPECT_EQ(MakePieceName(1, "part"), "1_part.exe");
    EXPECT_EQ(MakePieceName(120, "my archive"), "120_my archive.exe");
}

// Three names follow 1000 sample bytes. T is 3 × (4 + 7) = 33, so the table starts at the file's
// size minus 12 minus 33, which is 1000.
TEST(PieceTable, ReadsBackAfterProgramBytes) {
    std::vector<std::string> names = {"1_x.exe", "2_x.exe", "3_x.exe"};
    Bytes file = test::SampleBytes(1000);
    Bytes table = BuildPieceTable(names);
    file.insert(file.end(), table.begin(), table.end());
    PieceTableResult r = ReadPieceTableFromBytes(file.data(), file.size());
    ASSERT_EQ(r.status, PieceTableStatus::Ok) << r.strDetail;
    EXPECT_EQ(r.names, names);
    EXPECT_EQ(r.nTableStart, 1000u);
    // The table may not reach into the program's own bytes.
    EXPECT_EQ(ReadPieceTableFromBytes(file.data(), file.size(), 1000).status, PieceTableStatus::Ok);
    // The third argument is the lowest start the table may have. 1001 is one byte past the real
    // start of 1000, so the same bytes now count as damaged.
    EXPECT_EQ(ReadPieceTableFromBytes(file.data(), file.size(), 1001).status, PieceTableStatus::Damaged);
}

// Names of up to 255 bytes pass and 256 fail. A slash, a NUL byte, a bare dot or two dots anywhere
// (as in 1_..exe) make a name invalid, while single dots and spaces are allowed.
TEST(PieceTable, NameRules) {
    struct Case { std::string name; bool valid; } cases[] = {
        {"1_a.exe", true}, {"1_.exe", true}, {"1_a b.c.exe", true}, {std::string(255, 'n'), true},
        {"", false}, {".", false}, {"..", false}, {"1_..exe", false}, {"../1_a.exe", false},
        {"a/b", false}, {std::string("a\0b", 3), false}, {std::string(256, 'n'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidPieceName(c.name), c.valid) << c.name;
}

// A table put together field by field, so each field can be wrong.
struct RawTable {
    Bytes bytes;
    // The length is written apart from the name, so a case can claim more or fewer bytes than the
    // name really has.
    RawTable& Entry(uint32_t length, const std::string& name) {
        uint8_t le[4];
        StoreLe32(le, length);
        bytes.insert(bytes.end(), le, le + 4);
        bytes.insert(bytes.end(), name.begin(), name.end());
        return *this;
    }
    RawTable& Raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Appends T, N and the constant to a copy, so one partial table can end in several footers; c
    // defaults to 1, the value the golden table carries.
    Bytes Footer(uint32_t t, uint32_t n, uint32_t c = 1) const {
        Bytes out = bytes;
        for (uint32_t v : {t, n, c}) {
            uint8_t le[4];
            StoreLe32(le, v);
            out.insert(out.end(), le, le + 4);
        }
        return out;
    }
};

TEST(PieceTable, DamagedInputsAreErrors) {
    // Eight bytes in front give the table room to start; cases built without them put the table at
    // offset 0, so a T one byte too large reaches past the file's start.
    const Bytes program = {'E', 'L', 'F', 0, 0, 0, 0, 0};
    auto withProgram = [&](Bytes table) {
        table.insert(table.begin(), program.begin(), program.end());
        return table;
    };
    // In the valid case the entries take (4 + 10) + (4 + 1) = 19 bytes, so T is 19 and N 3 runs
    // out of entries. With T 9, the first 7-byte entry leaves 2 bytes, too few for a length field.
    struct Case {
        const char* what;
        Bytes file;
        // A wrong constant, like a file shorter than the 12-byte footer, gives NoTable; every case
        // with constant 1 that does not add up gives Damaged.
        PieceTableStatus expected;
    } cases[] = {
        {"empty file", {}, PieceTableStatus::NoTable},
        {"eleven bytes", Bytes(11, 1), PieceTableStatus::NoTable},
        {"constant 0", withProgram(RawTable().Entry(3, "a.b").Footer(7, 1, 0)), PieceTableStatus::NoTable},
        {"constant 2", withProgram(RawTable().Entry(3, "a.b").Footer(7, 1, 2)), PieceTableStatus::NoTable},
        {"footer only", RawTable().Footer(0, 0), PieceTableStatus::Damaged},
        {"count 0", withProgram(RawTable().Entry(3, "a.b").Footer(7, 0)), PieceTableStatus::Damaged},
        {"count huge", withProgram(RawTable().Entry(3, "a.b").Footer(7, 0xFFFFFFFF)), PieceTableStatus::Damaged},
        {"length huge", withProgram(RawTable().Entry(3, "a.b").Footer(0xFFFFFFFF, 1)), PieceTableStatus::Damaged},
        {"length past start", RawTable().Entry(3, "a.b").Footer(8, 1), PieceTableStatus::Damaged},
        {"length too short for count", withProgram(RawTable().Entry(3, "a.b").Footer(7, 2)),
         PieceTableStatus::Damaged},
        {"entry runs past T", withProgram(RawTable().Entry(9, "a.b").Footer(7, 1)), PieceTableStatus::Damaged},
        {"T cuts a length field", withProgram(RawTable().Entry(3, "a.b").Raw({1, 0}).Footer(9, 1)),
         PieceTableStatus::Damaged},
        {"more entries than N", withProgram(RawTable().Entry(1, "a").Entry(1, "b").Footer(10, 1)),
         PieceTableStatus::Damaged},
        {"fewer entries than N", withProgram(RawTable().Entry(10, "abcdefghij").Entry(1, "b").Footer(19, 3)),
         PieceTableStatus::Damaged},
        {"valid, for contrast", withProgram(RawTable().Entry(10, "abcdefghij").Entry(1, "b").Footer(19, 2)),
         PieceTableStatus::Ok},
        {"empty name", withProgram(RawTable().Entry(0, "").Entry(1, "b").Footer(9, 2)), PieceTableStatus::Damaged},
        {"slash", withProgram(RawTable().Entry(3, "a/b").Footer(7, 1)), PieceTableStatus::Damaged},
        {"parent", withProgram(RawTable().Entry(2, "..").Footer(6, 1)), PieceTableStatus::Damaged},
        {"dot", withProgram(RawTable().Entry(1, ".").Footer(5, 1)), PieceTableStatus::Damaged},
        {"dot dot inside", withProgram(RawTable().Entry(5, "a..bc").Footer(9, 1)), PieceTableStatus::Damaged},
        {"NUL", withProgram(RawTable().Entry(3, std::string("a\0b", 3)).Footer(7, 1)), PieceTableStatus::Damaged},
        {"name too long", withProgram(RawTable().Entry(256, std::string(256, 'n')).Footer(260, 1)),
         PieceTableStatus::Damaged},
        {"repeated name", withProgram(RawTable().Entry(1, "a").Entry(1, "a").Footer(10, 2)),
         PieceTableStatus::Damaged},
    };
    for (const auto& c : cases) {
        PieceTableResult r = ReadPieceTableFromBytes(c.file.data(), c.file.size());
        EXPECT_EQ(r.status, c.expected) << c.what << ": " << r.strDetail;
        // A failed read must give back no names and a non-empty detail text, never part of a
        // table.
        if (r.status != PieceTableStatus::Ok) {
            EXPECT_TRUE(r.names.empty()) << c.what;
            EXPECT_FALSE(r.strDetail.empty()) << c.what;
        }
    }
}

TEST(PieceTable, EveryByteChangedOrCutNeverCrashes) {
    Bytes file = test::SampleBytes(64);
    Bytes table = BuildPieceTable({"1_p.exe", "2_p.exe", "3_p.exe"});
    file.insert(file.end(), table.begin(), table.end());
    for (std::size_t i = 0; i < file.size(); ++i) {
        // Four replacements per byte: the extremes 0 and 0xFF, a one-bit change, and a slash,
        // which no name may hold.
        for (uint8_t v : {uint8_t(0), uint8_t(0xFF), uint8_t(file[i] ^ 1), uint8_t('/')}) {
            Bytes damaged = file;
            damaged[i] = v;
            PieceTableResult r = ReadPieceTableFromBytes(damaged.data(), damaged.size());
            // Ok is still possible, as when the byte lies among the 64 program bytes, but then the
            // count must still be 3.
            if (r.status == PieceTableStatus::Ok) {
                EXPECT_EQ(r.names.size(), 3u);  // only the names' own bytes may change
            }
        }
        // Cut at the front: the table stays whole until the cut reaches it.
        PieceTableResult r = ReadPieceTableFromBytes(file.data() + i, file.size() - i);
        // The table starts at 64, so cuts up to 64 leave it whole (at 64 it starts at offset 0),
        // and 65 or more remove part of the first length field.
        EXPECT_EQ(r.status == PieceTableStatus::Ok, i <= 64) << i;
    }
}

TEST(PieceTable, ReadFailureIsReported) {
    // A file whose Nth read fails (0: none does).
    class CFailingReader final : public CPositionalReader {
    public:
        // A failAt of 0 never matches, since the counter is at least 1 when compared; a negative
        // one fails every read.
        CFailingReader(const Bytes& bytes, int failAt) : m_bytes(bytes), m_nFailAt(failAt) {}
        bool ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept override {
            // Pre-increment numbers the reads from 1, so failAt 2 lets the first read succeed and
            // fails the second.
            if (++m_nCalls == m_nFailAt || m_nFailAt < 0) return false;
            return CMemoryReader(m_bytes.data(), m_bytes.size()).ReadAt(offset, buffer, size);
        }
        uint64_t Size() const noexcept override { return m_bytes.size(); }

    private:
        // Held by reference, so the Bytes must outlive the reader; here file lives to the end of
        // the test.
        const Bytes& m_bytes;
        int m_nFailAt;
        mutable int m_nCalls = 0;
    };
    Bytes file = BuildPieceTable({"1_p.exe"});
    EXPECT_EQ(ReadPieceTable(CFailingReader(file, 0)).status, PieceTableStatus::Ok);
    // A failure after a successful read and a failure on every read both give ReadFailed, not
    // Damaged or NoTable.
    EXPECT_EQ(ReadPieceTable(CFailingReader(file, 2)).status, PieceTableStatus::ReadFailed);
    EXPECT_EQ(ReadPieceTable(CFailingReader(file, -1)).status, PieceTableStatus::ReadFailed);
}

}  // namespace
}  // namespace lockvane
