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

// The options an archive takes, as its help lists them. `lockvane-cli open`
// takes the same options (it runs the same code over the archive) and lists
// them with these same lines.
inline constexpr char kUnsealOptionsHelp[] =
    "  -l, --list              list the files and their sizes (no passphrase needed,\n"
    "                          except for a format-2 archive, whose names are sealed)\n"
    "  -t, --test              decrypt and check every file, write nothing\n"
    "  -q, --quiet             with -t: show only problems and the summary\n"
    "  -C, --directory DIR     extract into DIR (default: the current folder;\n"
    "                          made when missing)\n"
    "      --overwrite         replace files that are already there\n"
    "      --salvage           format 2: when files are damaged, still put the intact\n"
    "                          ones in place (else nothing is put in place)\n"
    "      --passphrase-file F read the passphrase from F's first line (\"-\": standard\n"
    "                          input); else LOCKVANE_PASSPHRASE; else it is asked for\n"
    "  -h, --help              show this text\n";

// The command-line help of an archive run as `programName`.
std::string UnsealUsageText(const std::string& programName);

// Where this system's program image ends in `file` (an ELF image on Linux,
// a PE image on Windows): the first record follows it. 0 when unknown.
uint64_t OwnProgramEnd(const CPositionalReader& file);

// Runs `options` against the archive at the end of `archivePath`.
int RunUnsealerOn(const std::string& archivePath, const UnsealOptions& options, const UnsealContext& context);

// Reads a whole program's command line (without the program's name). On
// bad usage it says what is wrong and shows the help, both on standard
// error, and returns false (the program then ends with kUnsealUsage).
[[nodiscard]] bool ReadUnsealCommandLine(const std::vector<std::string>& args, const std::string& programName,
                                         UnsealOptions& options);

// RunUnsealerOn for a whole program, on every system: running out of memory,
// or any other failure thrown out of the run, ends it with a message and
// kUnsealRefused instead of ending the program (the temporary file at hand
// is removed on the way out). Each system's RunUnsealerProgram sets up its
// own part (file mode, progress, stopping) and runs this.
int RunUnsealerGuarded(const std::string& archivePath, const UnsealOptions& options, const UnsealContext& context);

// Runs `options` against `archivePath` as a whole program does: files get
// 0644 less the umask, progress shows when standard error is a terminal, a
// stop signal ends the run cleanly and then the program by that signal, and
// running out of memory is a message. `context` gives the message prefix
// and how the program in front of the archive is found.
int RunUnsealerProgram(const std::string& archivePath, const UnsealOptions& options, UnsealContext context);

// The whole program: arguments, signals, the program's own file.
int RunUnsealer(int argc, char** argv);

}  // namespace lockvane
