// The marker each of our receiving programs (the stub and the merger)
// carries inside its own image: an ELF note (a PE section on Windows) saying
// which program it is, its version and the archive formats it reads. A front end reads it before it
// copies a registered program into an archive, so a stale install, a file of
// another kind or a foreign file in its place is never sealed into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/PositionalReader.h"

namespace lockvane {

inline constexpr const char* kProgramNoteOwner = "Lockvane";
inline constexpr uint32_t kProgramNoteType = 1;
// A PE file has no notes: the Windows programs carry the same note (or its
// descriptor text alone) as the contents of a section of this name.
inline constexpr const char* kProgramSectionName = ".lvnote";
inline constexpr const char* kStubKind = "stub";
inline constexpr const char* kMergerKind = "merger";
// The archive format every front end writes today.
inline constexpr const char* kClassicFormatName = "classic";

// The note as it lies in the program: the usual ELF note head, the owner
// name "Lockvane" and a descriptor of "key=value" lines:
//   kind=stub
//   version=1.0
//   formats=classic        (a comma-separated list)
// Defined in the program's main file as
//   alignas(4) [[gnu::section(".note.lockvane"), gnu::used]] constexpr auto kNote = MakeProgramNote("kind=...\n");
// The ".note" name makes the assembler mark it a note section, which the
// linker keeps and puts in a note segment; alignas(4) on the variable stops
// the compiler from aligning it further, which would put padding inside the
// note area.
template <std::size_t N>
struct alignas(4) CProgramNote {
    uint32_t nameSize;
    uint32_t descSize;
    uint32_t type;
    char name[12];
    char desc[(N + 3) / 4 * 4];
};

template <std::size_t N>
consteval CProgramNote<N> MakeProgramNote(const char (&text)[N]) {
    CProgramNote<N> note{9, uint32_t(N), kProgramNoteType, {'L', 'o', 'c', 'k', 'v', 'a', 'n', 'e', 0, 0, 0, 0}, {}};
    for (std::size_t i = 0; i < N; ++i) note.desc[i] = text[i];
    return note;
}

struct ProgramMarker {
    std::string kind;
    std::string version;
    std::vector<std::string> formats;
};

// The marker of the program in `file`, or nothing when it carries none.
std::optional<ProgramMarker> ReadProgramMarker(const CPositionalReader& file);
// The descriptor text read into its fields (unknown keys are passed over).
ProgramMarker ParseProgramMarker(std::string_view text);

// Dotted version numbers compared part by part as numbers ("1.10" > "1.9";
// a missing part counts as 0): negative, 0 or positive.
int CompareVersions(std::string_view a, std::string_view b);

// Why the file at `path` cannot serve a front end of version `version` that
// writes `format` as its `kind` program ("stub" or "merger"): it is missing,
// not a regular file, unreadable, not one of our programs, the other kind,
// older than the front end, or does not read that format. "" when it can.
std::string ProgramUnusableReason(const std::string& path, std::string_view kind, std::string_view version,
                                  std::string_view format);

}  // namespace lockvane
