// The program's own names and captions, in one place: every front end, the
// sealing side and the receiving programs show the same words.
#pragma once

namespace lockvane {

// The caption used where a message carries "the application's name".
inline constexpr const char* kApplicationName = "Lockvane";
inline constexpr const char* kProductCaption = "Tessaly Lockvane";
inline constexpr const char* kEncryptionCaption = "Encryption";
inline constexpr const char* kEncryptionFileCaption = "Encryption - File";
inline constexpr const char* kMainWindowCaption = "Tessaly Lockvane - Encryption Archive";
inline constexpr const char* kTrayTip = "Tessaly Lockvane - Encryption";

// File names that are part of the archive and split formats.
inline constexpr const char* kDefaultArchiveName = "EncryptionArchive.exe";
inline constexpr const char* kMergerFileName = "PieceJoiner.exe";
inline constexpr const char* kStubProgramName = "Unsealer.exe";
inline constexpr const char* kMergerProgramName = "Joiner.exe";

}  // namespace lockvane
