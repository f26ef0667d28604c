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

// The desktop program's window captions and the words of its own boxes.
inline constexpr const char* kProgressCaption = "Lockvane - Encrypting";
inline constexpr const char* kPassphraseSettingsCaption = "Encryptor-Settings";
inline constexpr const char* kEncryptedSuccessfully = "Encrypted successfully";
inline constexpr const char* kOpenFolderButton = "Open Folder";
inline constexpr const char* kRunNotStarted = "The encryption could not be started: ";
inline constexpr const char* kBufferTooSmall = "BUFFER_TOO_SMALL";

// The settings dialog's messages.
inline constexpr const char* kInvalidInputs = "Invalid inputs. Please enter valid inputs";
inline constexpr const char* kPassphraseTooShort = "Passphrase should be minimum of 6 characters.";
inline constexpr const char* kPassphraseMismatch = "Passphrase mismatch. Please Re - enter Passphrase";
inline constexpr const char* kPassphraseChanged = "Passphrase has been changed successfully";
inline constexpr const char* kInvalidSize = "Please enter a valid size";
inline constexpr const char* kInvalidBaseName = "Please enter a valid Base Name";
inline constexpr const char* kFtpSettingsChanged = "FTP Settings has been changed";
// The in-memory FTP settings already hold the entry when the file write
// fails, so the user is told they last only for this session rather than
// being told they were saved.
inline constexpr const char* kFtpSettingsNotSaved =
    "FTP Settings could not be saved. They will be used until Lockvane closes.";

// File names that are part of the archive and split formats.
inline constexpr const char* kDefaultArchiveName = "EncryptionArchive.exe";
inline constexpr const char* kMergerFileName = "PieceJoiner.exe";
inline constexpr const char* kStubProgramName = "Unsealer.exe";
inline constexpr const char* kMergerProgramName = "Joiner.exe";

}  // namespace lockvane
