// The merger's work: read the piece table at the end of its own file, check
// that every piece lies beside it as a regular file of the size the split
// gives it, join them in table order into a temporary file, walk the joined
// archive's structure, and only then put it in place. The program's main
// only hands over its arguments and streams.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "format/ArchiveFile.h"
#include "platform/StopFlag.h"
#include "platform/Texts.h"

namespace lockvane {

// Exit statuses, the same as an archive run as a program.
inline constexpr int kJoinDone = 0;
inline constexpr int kJoinDamaged = 2;  // no or a damaged piece table, pieces of the wrong size, a damaged join
inline constexpr int kJoinRefused = 3;  // missing piece, refused overwrite, I/O error
inline constexpr int kJoinUsage = 64;

// The merger rejoins the pieces into the archive's own default name.
inline constexpr const char* kJoinedArchiveName = kDefaultArchiveName;

struct JoinOptions {
    std::string strOutputPath;  // empty: kJoinedArchiveName beside the merger
    bool bOverwrite = false;
    bool bHelp = false;
    bool bVersion = false;
};

// Reads the command line (without the program name). False with `error` set
// on bad usage.
[[nodiscard]] bool ParseJoinArguments(const std::vector<std::string>& args, JoinOptions& options,
                                      std::string& error);

struct JoinPiece {
    std::string strPath;
    CArchiveFile file;  // opened once, checked, and read from
    uint64_t nSize = 0;
};

struct JoinPlan {
    std::string strOutputPath;
    std::vector<JoinPiece> pieces;  // in table order
};

// Turns the table's names into paths beside `mergerPath` and checks, before
// anything is written, that every piece is a readable regular file (naming
// the first that is not) reached without a symbolic link, that the sizes are
// those of one split (every piece but the last of one size, a whole number
// of kilobytes and one byte; the last smaller), and that the output is
// neither a piece nor the merger, is nothing but a regular file, and is not
// there already unless overwriting. Returns kJoinDone or an exit status
// with `error` set.
[[nodiscard]] int PlanJoin(const std::string& mergerPath, const std::vector<std::string>& names,
                           const JoinOptions& options, JoinPlan& plan, std::string& error);

// Writes the pieces one after another into a temporary file beside the
// output, checks that the result is a whole archive, and renames it into
// place (mode 0777 less the umask). Nothing is left behind on failure or
// when `stop` is raised.
[[nodiscard]] int JoinPieces(const JoinPlan& plan, bool overwrite, const StopFlag* stop, std::string& error);

// The whole program for a merger at `mergerPath`: table, plan, join.
// Messages go to `err` prefixed "PieceJoiner: ", the result line to `out`.
int RunJoinerOn(const std::string& mergerPath, const JoinOptions& options, std::ostream& out, std::ostream& err,
                const StopFlag* stop = nullptr);

// main(): arguments, signals, then RunJoinerOn with the program's own file.
int RunJoiner(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lockvane
