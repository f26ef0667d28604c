// The marker note inside the stub and the merger, read from the real built
// programs, and the verdict a front end gives a registered program: each
// way a file can fail to be our program of this version, one case each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "TestSupport.h"
#include "format/Format2.h"
#include "format/ProgramMarker.h"
#include "format/PositionalReader.h"

namespace lockvane {
namespace {
using test::Bytes;

// `program`'s bytes with the first `from` replaced by `to` (same length).
Bytes Patched(const std::string& program, const std::string& from, const std::string& to) {
    EXPECT_EQ(from.size(), to.size());
    Bytes bytes = test::ReadFileBytes(test::BuiltProgram(program));
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end()) << from << " not in " << program;
    if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
    return bytes;
}

// A version of the same length that is older than this build's.
std::string OlderVersion() {
    std::string v = LOCKVANE_VERSION;
    for (char& c : v)
        if (c != '.') c = '0';
    EXPECT_LT(CompareVersions(v, LOCKVANE_VERSION), 0);
    return v;
}

TEST(ProgramMarker, TheBuiltProgramsSayWhatTheyAre) {
    for (auto [program, kind] : {std::pair{"Unsealer.exe", kStubKind}, std::pair{"Joiner.exe", kMergerKind}}) {
        SCOPED_TRACE(program);
        Bytes bytes = test::ReadFileBytes(test::BuiltProgram(program));
        auto marker = ReadProgramMarker(CMemoryReader(bytes.data(), bytes.size()));
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->kind, kind);
        EXPECT_EQ(marker->version, LOCKVANE_VERSION);
        // Both read the classic format and format 2.
        EXPECT_EQ(marker->formats, (std::vector<std::string>{kClassicFormatName, kFormat2Name}));
    }
    // The merger's check of a joined archive knows format 2 as well.
    Bytes merger = test::ReadFileBytes(test::BuiltProgram("Joiner.exe"));
    auto marker = ReadProgramMarker(CMemoryReader(merger.data(), merger.size()));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->formats, (std::vector<std::string>{kClassicFormatName, kFormat2Name}));
}

TEST(ProgramMarker, FoundThroughTheNoteSegmentWhenSectionHeadersAreGone) {
    Bytes bytes = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe"));
    // Zero e_shoff and e_shnum (64-bit little-endian layout), as sstrip does.
    ASSERT_EQ(bytes[4], 2);
    std::fill(bytes.begin() + 40, bytes.begin() + 48, 0);
    std::fill(bytes.begin() + 60, bytes.begin() + 62, 0);
    auto marker = ReadProgramMarker(CMemoryReader(bytes.data(), bytes.size()));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->kind, kStubKind);
}

TEST(ProgramMarker, NotFoundInOtherFiles) {
    const Bytes text = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
    EXPECT_FALSE(ReadProgramMarker(CMemoryReader(text.data(), text.size())));
    // An ELF program of someone else's.
    Bytes other = test::ReadFileBytes("/bin/sh");
    EXPECT_FALSE(ReadProgramMarker(CMemoryReader(other.data(), other.size())));
    // Our stub cut inside its note: no crash, no marker.
    Bytes cut = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe"));
    auto note = std::search(cut.begin(), cut.end(), std::begin("Lockvane"), std::end("Lockvane") - 1);
    ASSERT_NE(note, cut.end());
    cut.resize(std::size_t(note - cut.begin()) + 12);
    EXPECT_FALSE(ReadProgramMarker(CMemoryReader(cut.data(), cut.size())));
}

TEST(ProgramMarker, DescriptorLinesAndVersionOrder) {
    ProgramMarker m = ParseProgramMarker(std::string_view("kind=stub\nwhat=ever\nversion=2.1\nformats=classic,2\n\0x", 51));
    EXPECT_EQ(m.kind, "stub");
    EXPECT_EQ(m.version, "2.1");
    EXPECT_EQ(m.formats, (std::vector<std::string>{"classic", "2"}));

    struct Case {
        const char *a, *b;
        int sign;
    };
    for (const Case& c : {Case{"1.0", "1.0", 0}, Case{"1.0", "1", 0}, Case{"1.9", "1.10", -1},
                          Case{"2.0", "1.99", 1}, Case{"0.9", "1.0", -1}, Case{"1.0.1", "1.0", 1}}) {
        int r = CompareVersions(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ProgramMarker, UnusableProgramsAreNamedWithTheirReason) {
    test::TempDir dir;
    const std::string older = OlderVersion();
    test::WriteFileText(dir / "text.exe", "STUB-PROGRAM");
    std::filesystem::create_directories(dir / "folder.exe");
    test::WriteFileBytes(dir / "old.exe", Patched("Unsealer.exe", "version=" LOCKVANE_VERSION, "version=" + older));
    test::WriteFileBytes(dir / "future.exe", Patched("Unsealer.exe", "formats=classic", "formats=zzzzzzz"));
    test::WriteFileBytes(dir / "copy.exe", test::ReadFileBytes(test::BuiltProgram("Unsealer.exe")));
    std::filesystem::create_symlink(dir / "copy.exe", dir / "link.exe");

    struct Case {
        std::string path;
        const char* kind;
        std::string reason;  // "" usable
    };
    const Case cases[] = {
        {test::BuiltProgram("Unsealer.exe"), kStubKind, ""},
        {test::BuiltProgram("Joiner.exe"), kMergerKind, ""},
        {dir / "copy.exe", kStubKind, ""},
        {dir / "link.exe", kStubKind, ""},  // a link to our program is our program
        {dir / "missing.exe", kStubKind, "it does not exist"},
        {dir / "folder.exe", kStubKind, "it is not a regular file"},
        {dir / "text.exe", kStubKind, "it is not a Lockvane program"},
        {"/bin/sh", kStubKind, "it is not a Lockvane program"},
        {test::BuiltProgram("Joiner.exe"), kStubKind, "it is the Lockvane merger, not the stub"},
        {test::BuiltProgram("Unsealer.exe"), kMergerKind, "it is the Lockvane stub, not the merger"},
        {dir / "old.exe", kStubKind,
         "it is version " + older + ", older than this program (" LOCKVANE_VERSION ")"},
        {dir / "future.exe", kStubKind, "it does not read the classic archive format"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgramUnusableReason(c.path, c.kind, LOCKVANE_VERSION, kClassicFormatName), c.reason) << c.path;
    // A newer program that still reads the format serves an older front end.
    EXPECT_EQ(ProgramUnusableReason(test::BuiltProgram("Unsealer.exe"), kStubKind, older, kClassicFormatName), "");
    EXPECT_EQ(ProgramUnusableReason(test::BuiltProgram("Unsealer.exe"), kStubKind, LOCKVANE_VERSION, "2"), "");
    EXPECT_EQ(ProgramUnusableReason(test::BuiltProgram("Unsealer.exe"), kStubKind, LOCKVANE_VERSION, "3"),
              "it does not read the 3 archive format");
}

}  // namespace
}  // namespace lockvane
