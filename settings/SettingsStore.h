// The settings store: the process-wide settings, the option flags' start
// values, the named FTP server entries kept in the registry file, and the
// installed-program paths the encryption job reads from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MessageHost.h"

namespace lockvane {

// Process-wide settings: empty at every start. Only the five FTP values come
// from the registry file; the passphrase and the split settings are never
// stored anywhere.
extern std::string g_splitBaseName;
extern std::string g_passphrase;
extern int32_t g_splitSizeKB;
extern std::string g_ftpDirectory;
extern std::string g_ftpHost;
extern std::string g_ftpEntryName;
extern std::string g_ftpUserName;
extern std::string g_ftpPassword;

// Start values of the main window's option flags m_bCompress, m_bFtp and
// m_bSplitArchive (0 off, 1 on).
inline constexpr int kCompressAtStart = 1;
inline constexpr int kFtpAtStart = 0;
inline constexpr int kSplitArchiveAtStart = 0;

// Registry layout.
inline constexpr const char* kProductKeyPath = "software\\Tessaly\\Lockvane";
inline constexpr const char* kFtpKeyPath = "software\\Tessaly\\Lockvane\\FTP";
inline constexpr const char* kExePathValueName = "ExePath";
inline constexpr const char* kMergePathValueName = "MergePath";

// Entry names are read into a buffer of this many characters: a name this
// long or longer ends the walk over the FTP key's values.
inline constexpr std::size_t kFtpEntryNameBufferSize = 100;

// Input limits of the fields an entry is made from; an entry text is at most
// 30 + 30 + 15 + 75 + 3 = 153 characters.
inline constexpr std::size_t kMaxFtpUserNameLength = 30;
inline constexpr std::size_t kMaxFtpPasswordLength = 30;
inline constexpr std::size_t kMaxFtpHostLength = 15;
inline constexpr std::size_t kMaxFtpDirectoryLength = 75;

struct FtpEntry {
    std::string name;
    std::string userName;
    std::string password;
    std::string hostAddress;
    std::string directory;
};

// True when the split settings are configured / the FTP settings complete.
bool SplitSettingsConfigured();
bool FtpSettingsComplete();

// The stored entry names in file order, trimmed; the default value and
// whitespace-only names left out. Empty when the FTP key is missing.
std::vector<std::string> LoadFtpEntryNames();

// Empties the five FTP settings, then fills them from the current entry (the
// FTP key's default value names it). A current name whose entry is missing
// keeps g_ftpEntryName with four empty values.
void LoadCurrentFtpEntry();

// The entry text stored under `name` (letter case ignored, first match in
// file order), or "" when there is none. A text longer than the 153
// characters the input limits allow is returned whole, never cut short.
std::string LookUpFtpEntry(std::string_view name);

// Stores `entry` under entry.name (replacing an entry whose name differs only
// in letter case, in its place) and makes it the current entry. The five FTP
// settings take the entry's fields whether or not the write succeeded; the
// result says whether it did. An empty name is never written (it would
// overwrite the current-entry marker) and gives false.
[[nodiscard]] bool SaveFtpEntry(const FtpEntry& entry);

// Splits an entry text from the right at its last three ';' into
// userName;password;hostAddress;directory. Fields are not trimmed and there
// is no escaping: a ';' in the password moves its first part to the user name.
// The result's name is empty.
FtpEntry ParseFtpEntryText(std::string_view text);
std::string FormatFtpEntryText(std::string_view userName, std::string_view password,
                               std::string_view hostAddress, std::string_view directory);

// The "ExePath" or "MergePath" of the product key ("" when missing).
std::string ReadInstalledPath(const char* valueName);

// Writes "ExePath" = folder/Unsealer.exe and "MergePath" = folder/Joiner.exe,
// each only when missing (an existing value is left alone, even one naming a
// missing file). This stands in for the product's installer. With a damaged
// registry file nothing is written (the file is kept until the user saves);
// the paths are used from memory meanwhile and written by the next successful
// SaveFtpEntry. True when both values are available afterwards.
[[nodiscard]] bool RegisterInstalledProgramsIfMissing(const std::string& folder);

// Puts the eight process-wide settings back to their values at start
// (empty texts, size 0), as a fresh process has them.
void ResetProcessSettings();

// What a front end does at start: loads the current FTP entry.
void LoadSettingsAtStart();

// Shows, once per process, that the registry file was damaged or unreadable
// and read as empty. Does nothing when there is nothing to report.
void ReportSettingsLoadProblem(CMessageHost& host);

}  // namespace lockvane
