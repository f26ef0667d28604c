// The stub's work as a program: read the archive appended to its own file,
// then list it, test it, or extract it into a folder. Everything is checked
// before the first file is written: the names, what is already in the
// target, and the passphrase against the token. main() only hands over the
// command line.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "format/ArchiveReader.h"
#include "format/PositionalReader.h"
#include "stub/RecordData.h"

namespace lockvane {

// Exit statuses of an archive run as a program.
inline constexpr int kUnsealDone = 0;
inline constexpr int kUnsealWrongPassphrase = 1;
inline constexpr int kUnsealDamaged = 2;  // damaged, or not an archive at all
inline constexpr int kUnsealRefused = 3;  // refused names or targets, I/O errors
inline constexpr int kUnsealUsage = 64;

enum class UnsealAction { Extract, List, Test, Help, Version };

struct UnsealOptions {
    UnsealAction action = UnsealAction::Extract;
    std::string strDirectory = ".";
    bool bOverwrite = false;
    std::optional<std::string> passphraseFile;  // "-" is standard input
    bool bQuiet = false;                        // -t: only problems and the summary
    bool bSalvage = false;                      // format 2: put in place what is intact
    std::vector<std::string> selection;         // names or folder prefixes; empty: all
};

// Which entries `selection` picks (a name, or a folder prefix of names, with
// '/' or '\' between parts); `unmatched` gets the selectors that pick none.
// Empty when the selection is empty (everything).
std::vector<bool> SelectEntries(const std::vector<ArchiveEntry>& entries, const std::vector<std::string>& selection,
                                std::vector<std::string>& unmatched);

// Reads the command line (without the program name). False with `error`
// set on bad usage.
[[nodiscard]] bool ParseUnsealArguments(const std::vector<std::string>& args, UnsealOptions& options,
                                        std::string& error);

struct UnsealContext {
    std::string strProgramName = "Unsealer.exe";  // message prefix
    std::FILE* out = stdout;  // listings and result lines
    std::FILE* err = stderr;  // messages and progress
    bool bProgress = false;   // show a progress line on `err`
    uint32_t fileMode = 0644;  // for extracted files (umask already applied; unused on Windows)
    const StopFlag* stop = nullptr;  // raised by a signal: stop, clean up
    // Where the program in front of the archive ends (0: not known). Unset,
    // the stub walks its own system's image (OwnProgramEnd); a reader of
    // archives made for other systems also knows other machines' programs.
    uint64_t (*programEnd)(const CPositionalReader&) = nullptr;
    // The archive is the running program's own file (the stub): messages
    // speak of "this program" rather than of the file by its name, and a
    // file without a program in front is still read.
    bool bOwnFile = true;
};

// The command-line help, a printf format taking the program's name.
extern const char* const kUnsealUsageText;

// Where this system's program image ends in `file` (an ELF image on Linux,
// a PE image on Windows): the first record follows it. 0 when unknown.
uint64_t OwnProgramEnd(const CPositionalReader& file);

// Runs `options` against the archive at the end of `archivePath`.
int RunUnsealerOn(const std::string& archivePath, const UnsealOptions& options, const UnsealContext& context);

// Runs `options` against `archivePath` as a whole program does: files get
// 0644 less the umask, progress shows when standard error is a terminal, a
// stop signal ends the run cleanly and then the program by that signal, and
// running out of memory is a message. `context` gives the message prefix
// and how the program in front of the archive is found.
int RunUnsealerProgram(const std::string& archivePath, const UnsealOptions& options, UnsealContext context);

// The whole program: arguments, signals, the program's own file.
int RunUnsealer(int argc, char** argv);

}  // namespace lockvane
