// Splitting a finished archive into numbered pieces beside it, with the
// piece table appended to the working merger, which is then put into the
// destination as the program that joins the pieces again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/MessageHost.h"

namespace lockvane {

// Streaming buffer: pieces are copied through it, whatever their size.
inline constexpr std::size_t kSplitBufferSize = 1 << 20;

// Cuts the archive into pieces of splitSizeKB * 1024 + 1 bytes named
// "%d_" + splitBaseName + ".exe" in the archive's folder (an archive whose
// size is a multiple of the piece size gets a last, empty piece), appends
// the piece table to `workingMerger`, copies it to `mergerDestination`
// (executable) and deletes the archive.
//
// On any failure it shows one message (caption "Encryption", error icon),
// removes the pieces it wrote, restores the working merger's length, keeps
// the archive and returns false. Nothing is written when the settings are
// unusable (size not positive or too large, base name empty or not a name).
[[nodiscard]] bool SplitArchive(CMessageHost& host, const std::string& archivePath,
                                const std::string& workingMerger, const std::string& mergerDestination,
                                int32_t splitSizeKB, const std::string& splitBaseName);

}  // namespace lockvane
