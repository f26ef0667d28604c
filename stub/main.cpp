// Unsealer.exe: unpacks the archive appended to its own file.
#include "format/ProgramMarker.h"
#include "stub/Unsealer.h"

// Tells a front end that this file is our stub, of this version, reading
// these formats, before it copies the file into an archive.
// A PE file has no notes: there the same bytes lie in a section of their
// own, ".lvnote" (section names have at most 8 characters).
#ifdef _WIN32
#define LOCKVANE_NOTE_SECTION ".lvnote"
#else
#define LOCKVANE_NOTE_SECTION ".note.lockvane"
#endif
alignas(4) [[gnu::section(LOCKVANE_NOTE_SECTION), gnu::used]] constexpr auto kProgramNote =
    lockvane::MakeProgramNote("kind=stub\nversion=" LOCKVANE_VERSION "\nformats=classic,2\n");

int main(int argc, char** argv) { return lockvane::RunUnsealer(argc, argv); }
