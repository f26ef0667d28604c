// The merger's work: read the piece table at the end of its own file, check
// that every piece lies readable beside it, and join them in table order
// into one archive written under a temporary name and renamed when complete.
// The program's main only hands over its arguments and streams.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace lockvane {

// Exit statuses, the same as an archive run as a program.
inline constexpr int kJoinDone = 0;
inline constexpr int kJoinDamaged = 2;  // no piece table, or a damaged one
inline constexpr int kJoinRefused = 3;  // missing piece, refused overwrite, I/O error
inline constexpr int kJoinUsage = 64;

inline constexpr const char* kJoinedArchiveName = "EncryptionArchive.exe";

struct JoinOptions {
    std::string strOutputPath;  // empty: kJoinedArchiveName beside the merger
    bool bOverwrite = false;
    bool bHelp = false;
};

// Reads the command line (without the program name). False with `error` set
// on bad usage.
[[nodiscard]] bool ParseJoinArguments(const std::vector<std::string>& args, JoinOptions& options,
                                      std::string& error);

struct JoinPlan {
    std::string strOutputPath;
    std::vector<std::string> piecePaths;  // in table order
};

// Turns the table's names into paths beside `mergerPath` and checks, before
// anything is written, that every piece is a readable file (naming the first
// that is not), and that the output is neither a piece nor the merger and is
// not there already unless overwriting. Returns kJoinDone or an exit status
// with `error` set.
[[nodiscard]] int PlanJoin(const std::string& mergerPath, const std::vector<std::string>& names,
                           const JoinOptions& options, JoinPlan& plan, std::string& error);

// Writes the pieces one after another into the output (mode 0755); nothing
// is left behind on failure.
[[nodiscard]] int JoinPieces(const JoinPlan& plan, bool overwrite, std::string& error);

// The whole program for a merger at `mergerPath`: table, plan, join.
// Messages go to `err` prefixed "PieceJoiner: ", the result line to `out`.
int RunJoinerOn(const std::string& mergerPath, const JoinOptions& options, std::ostream& out, std::ostream& err);

// main(): arguments, then RunJoinerOn with the program's own file.
int RunJoiner(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lockvane
