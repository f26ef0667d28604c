// Splitting a finished archive into numbered pieces in its folder, with the
// piece table appended to the working merger, which then joins them as
// "PieceJoiner.exe" in the destination.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/Progress.h"
#include "platform/MessageHost.h"

namespace lockvane {

// Streaming buffer: pieces are copied through it, whatever their size.
inline constexpr std::size_t kSplitBufferSize = 1 << 20;

// Why these split settings cannot work ("" when they can): size not
// positive or too large, base name empty or not usable in a file name.
std::string SplitSettingsProblem(int32_t splitSizeKB, const std::string& splitBaseName);

// The pieces of an earlier split with this base name in `folder` (any
// number), and an earlier merger at `mergerDestination`: what a split would
// replace.
std::vector<std::string> ExistingSplitOutputs(const std::string& folder, const std::string& mergerDestination,
                                              const std::string& splitBaseName);

enum class SplitOutcome { Succeeded, Failed, Cancelled };

// Cuts the archive at `archivePath` into pieces of splitSizeKB * 1024 + 1
// bytes named "%d_" + splitBaseName + ".exe" in `folder` (an archive whose
// size is a multiple of the piece size gets a last, empty piece), appends
// the piece table to `workingMerger` and puts it at `mergerDestination`.
//
// Every piece and the merger are written under temporary names first and
// put in place only once all are complete, the merger last; until then an
// earlier set of pieces stays as it was, and a failure or a cancel leaves
// it so (a failed rename part-way puts the earlier files back). The archive
// itself is left to the caller. On failure one message is shown (caption
// "Encryption", error icon).
[[nodiscard]] SplitOutcome SplitArchive(CMessageHost& host, const std::string& archivePath, const std::string& folder,
                                        const std::string& workingMerger, const std::string& mergerDestination,
                                        int32_t splitSizeKB, const std::string& splitBaseName,
                                        CProgressObserver* progress = nullptr);

}  // namespace lockvane
