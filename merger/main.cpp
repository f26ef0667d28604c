// Joiner.exe: joins the pieces named in the table at its own end.
#include <iostream>
#ifdef _WIN32
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/WinText.h"
#endif
#include <string>
#include <vector>

#include "format/ProgramMarker.h"
#include "merger/PieceJoiner.h"

// Tells a front end that this file is our merger, of this version, joining
// pieces of archives in these formats, before it copies the file to a split.
// A PE file has no notes: there the same bytes lie in a section of their
// own, ".lvnote" (section names have at most 8 characters).
#ifdef _WIN32
#define LOCKVANE_NOTE_SECTION ".lvnote"
#else
#define LOCKVANE_NOTE_SECTION ".note.lockvane"
#endif
alignas(4) [[gnu::section(LOCKVANE_NOTE_SECTION), gnu::used]] constexpr auto kProgramNote =
    lockvane::MakeProgramNote("kind=merger\nversion=" LOCKVANE_VERSION "\nformats=classic,2\n");

int main(int argc, char** argv) {
#ifdef _WIN32
    // Lines end in "\n" as on Linux; names are UTF-8.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
#endif
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#ifdef _WIN32
    // The arguments in UTF-16, so a path in any script arrives whole.
    args.clear();
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) args.push_back(lockvane::Narrow(wide[i]));
        LocalFree(wide);
    }
#endif
    return lockvane::RunJoiner(args, std::cout, std::cerr);
}
