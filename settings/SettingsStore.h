// The settings store: the process-wide settings, the option flags' start
// values, the named FTP server entries kept in the registry file, and the
// installed-program paths the encryption job reads from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/ProgramMarker.h"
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
// One value per FTP entry, named as the entry, holding its TLS settings; a
// key of its own so the FTP key's values stay the entry list and each
// entry's text keeps its four fields.
inline constexpr const char* kFtpSecurityKeyPath = "software\\Tessaly\\Lockvane\\FTPSecurity";
inline constexpr const char* kExePathValueName = "ExePath";
inline constexpr const char* kMergePathValueName = "MergePath";

// Entry names are read into a buffer of this many characters: a name this
// long or longer ends the walk over the FTP key's values.
inline constexpr std::size_t kFtpEntryNameBufferSize = 100;

// Input limits of the fields an entry is made from. The host field takes a
// name, a port and an IPv6 address in brackets ("ftp.example.com:2121",
// "[2001:db8::10]:21"), not only a bare IPv4 address; the stored text itself
// has no limit.
inline constexpr std::size_t kMaxFtpUserNameLength = 30;
inline constexpr std::size_t kMaxFtpPasswordLength = 30;
inline constexpr std::size_t kMaxFtpHostLength = 255;
inline constexpr std::size_t kMaxFtpDirectoryLength = 75;

struct FtpEntry {
    std::string name;
    std::string userName;
    std::string password;
    std::string hostAddress;
    std::string directory;
};

// How an entry's server is reached over TLS. By default TLS is used when the
// server offers it and the system's certificates decide whom to trust.
struct FtpSecurity {
    bool requireTls = false;  // refuse to log in unless the server speaks TLS
    std::string caFile;       // PEM certificates to trust instead of the system's
};

// The TLS settings of the current entry, loaded and saved with it.
extern FtpSecurity g_ftpSecurity;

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
// file order), or "" when there is none. Texts of any length are
// returned whole, never cut short.
std::string LookUpFtpEntry(std::string_view name);

// Stores `entry` under entry.name (replacing an entry whose name differs only
// in letter case, in its place) and makes it the current entry. The five FTP
// settings take the entry's fields whether or not the write succeeded; the
// result says whether it did. An empty name is never written (it would
// overwrite the current-entry marker) and gives false.
[[nodiscard]] bool SaveFtpEntry(const FtpEntry& entry);

// Why `entry` may not be saved, or "" when it may: a ';' in the password,
// the host or the directory (it would move a field's part into the field
// before it when read back), a control character in any field (a line break
// would end an FTP command early), a field longer than its input limit.
// Empty fields are the caller's to check. The settings dialog and
// `lockvane-cli ftp save` both ask this before saving.
std::string FtpEntryProblem(const FtpEntry& entry);

// Removes an entry and its TLS settings; when it was the current entry, no
// entry is current afterwards. False when the file could not be written.
[[nodiscard]] bool DeleteFtpEntry(std::string_view name);

// Makes the stored entry `name` (letter case ignored) the current one and
// loads it into the FTP settings. False when there is no such entry or the
// file could not be written.
[[nodiscard]] bool UseFtpEntry(std::string_view name);

// The TLS settings stored for an entry (the defaults when none are).
FtpSecurity LoadFtpSecurity(std::string_view name);
// Stores an entry's TLS settings. Saving an entry (SaveFtpEntry) leaves them
// as they are.
[[nodiscard]] bool SaveFtpSecurity(std::string_view name, const FtpSecurity& security);
// "require-tls;CAFILE" or "try-tls;CAFILE": the mode up to the first ';',
// the CA file (which may hold ';') after it. An unknown mode reads as
// "require-tls", so a damaged value never weakens an entry.
FtpSecurity ParseFtpSecurityText(std::string_view text);
std::string FormatFtpSecurityText(const FtpSecurity& security);

// Why the last failed write of the settings failed (with the file's path).
std::string LastSettingsWriteProblem();

// Splits an entry text from the right at its last three ';' into
// userName;password;hostAddress;directory. Fields are not trimmed and there
// is no escaping: a ';' in the password moves its first part to the user name.
// The result's name is empty.
FtpEntry ParseFtpEntryText(std::string_view text);
std::string FormatFtpEntryText(std::string_view userName, std::string_view password,
                               std::string_view hostAddress, std::string_view directory);

// The "ExePath" or "MergePath" of the product key ("" when missing, or when
// CheckAndRegisterInstalledPrograms found no usable program for it).
std::string ReadInstalledPath(const char* valueName);

// Writes "ExePath" = folder/Unsealer.exe and "MergePath" = folder/Joiner.exe,
// each only when missing (an existing value is left alone, even one naming a
// missing file). This stands in for the product's installer. With a registry
// file that cannot be read nothing is written; the paths are used from
// memory meanwhile and written by the next successful SaveFtpEntry. True when both values are available afterwards.
[[nodiscard]] bool RegisterInstalledProgramsIfMissing(const std::string& folder);

// What the front end's check found for one registered program.
struct InstalledProgramCheck {
    enum class Result {
        Usable,      // the registered program is ours, of this version, reading the format
        Registered,  // none was registered: the one beside the front end is now
        Replaced,    // the registered one was not usable: the one beside the front end replaced it
        Unusable,    // neither the registered one nor the one beside the front end is usable
    };
    const char* valueName = "";     // "ExePath" or "MergePath"
    const char* programName = "";   // "Unsealer.exe" or "Joiner.exe"
    Result result = Result::Usable;
    std::string registeredPath;     // the value found ("" when missing)
    std::string registeredProblem;  // why it is not usable ("" when it is or none was registered)
    std::string installedPath;      // the one beside the front end
    std::string installedProblem;   // why that one is not usable ("" when it is or was not looked at)
    std::string saveProblem;        // Replaced, but only for this process: why the file was not updated
};

// What the front ends do at start in place of the product's installer: each
// registered program ("ExePath", "MergePath") is checked to be a regular
// file that is our stub or merger, not older than this build, reading
// `format`. A missing or unusable one is replaced by the one in `folder`
// (where the front end's own programs are installed) when that one is
// usable; a missing one is registered from `folder` in any case, as before.
// For the rest of the process ReadInstalledPath gives the replacement (even
// when the file could not be written), or "" when neither is usable, so the
// run ends with "Problem in finding ..." instead of sealing a file that is
// not our stub. One entry per program.
std::vector<InstalledProgramCheck> CheckAndRegisterInstalledPrograms(const std::string& folder,
                                                                     std::string_view format = kClassicFormatName);

// Puts the process-wide settings back to their values at start
// (empty texts, size 0, default TLS settings, no decision of the installed-
// program check), as a fresh process has them.
void ResetProcessSettings();

// What a front end does at start: loads the current FTP entry.
void LoadSettingsAtStart();

// Shows, once per process, that the registry file could not be read, or
// that lines of it were skipped. Does nothing when there is nothing to report.
void ReportSettingsLoadProblem(CMessageHost& host);

}  // namespace lockvane
