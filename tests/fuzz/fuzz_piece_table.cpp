// Fuzz target: the piece table reader over arbitrary file tails, then the
// merger's planning over whatever names it accepts.
#include <cstdint>
#include <cstring>
#include <string>

#include "format/PieceTable.h"
#include "merger/PieceJoiner.h"
#include "platform/Text.h"

using namespace lockvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PieceTableResult r = ReadPieceTableFromBytes(data, size);
    if (r.status != PieceTableStatus::Ok) {
        if (!r.names.empty() || r.strDetail.empty()) __builtin_trap();
        return 0;
    }
    // What was accepted is exactly what the writer makes of those names,
    // and it ends the input.
    std::vector<uint8_t> rebuilt = BuildPieceTable(r.names);
    if (r.names.empty() || r.nTableStart + rebuilt.size() != size ||
        std::memcmp(rebuilt.data(), data + r.nTableStart, rebuilt.size()) != 0)
        __builtin_trap();
    for (const auto& name : r.names)
        if (!IsValidPieceName(name)) __builtin_trap();

    // Pieces beside a merger in a folder that does not exist: the plan must
    // stop at the first piece, having resolved every name inside that folder.
    JoinPlan plan;
    std::string error;
    int status = PlanJoin("/nonexistent-lockvane-fuzz/PieceJoiner.exe", r.names, JoinOptions{}, plan, error);
    if (status != kJoinRefused ||
        error.find(PrintableName("/nonexistent-lockvane-fuzz/" + r.names[0])) == std::string::npos)
        __builtin_trap();
    return 0;
}
