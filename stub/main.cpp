// Unsealer.exe: unpacks the archive appended to its own file.
#include "format/ProgramMarker.h"
#include "stub/Unsealer.h"

// Tells a front end that this file is our stub, of this version, reading
// these formats, before it copies the file into an archive.
alignas(4) [[gnu::section(".note.lockvane"), gnu::used]] constexpr auto kProgramNote =
    lockvane::MakeProgramNote("kind=stub\nversion=" LOCKVANE_VERSION "\nformats=classic,2\n");

int main(int argc, char** argv) { return lockvane::RunUnsealer(argc, argv); }
