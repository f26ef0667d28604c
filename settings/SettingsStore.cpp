// The settings store: process-wide settings and the FTP entries and installed
// paths in the registry file.
#include "settings/SettingsStore.h"

#include <mutex>

#include "platform/InstallLayout.h"
#include "platform/RegistryFile.h"
#include "platform/Text.h"

namespace lockvane {

// Process-wide settings. The settings dialog copies them in when it is built and writes the
// passphrase and split values back on OK; the FTP values are refilled by LoadCurrentFtpEntry and
// SaveFtpEntry.
std::string g_splitBaseName;
std::string g_passphrase;
// 0 means no split size; SplitSettingsConfigured needs it nonzero and a base name.
int32_t g_splitSizeKB = 0;
std::string g_ftpDirectory;
std::string g_ftpHost;
std::string g_ftpEntryName;
std::string g_ftpUserName;
std::string g_ftpPassword;
FtpSecurity g_ftpSecurity;

namespace {

// Installed-program folder registered while the registry file could not be
// read: used for this process only, so such a file does not stop encryption.
std::mutex g_fallbackMutex;
// Set only by RegisterInstalledProgramsIfMissing while the file is unreadable. It is taken back
// out by CompletePendingRegistration.
std::string g_strFallbackFolder;
// What CheckAndRegisterInstalledPrograms decided for this process, ahead of
// the file: a value name and the path to use ("" when no usable program was
// found); guarded by g_fallbackMutex.
std::vector<std::pair<std::string, std::string>> g_installedOverrides;


// Cuts the part after the last ';' off `rest` (all of it when there is none).
std::string TakeLastField(std::string_view& rest) {
    // Example: "u;p;h;d" returns "d" and leaves `rest` as "u;p;h".
    auto semicolon = rest.rfind(';');
    if (semicolon == std::string_view::npos) {
        std::string field(rest);
        rest = {};
        return field;
    }
    std::string field(rest.substr(semicolon + 1));
    rest = rest.substr(0, semicolon);
    return field;
}

// A registration held back by a damaged file is written once the user's save
// has replaced that file.
void CompletePendingRegistration() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(g_fallbackMutex);
        // The swap empties the pending folder under the lock, so it is tried once. The call then
        // runs outside the lock because RegisterInstalledProgramsIfMissing takes the same
        // non-recursive mutex when the file is unreadable.
        folder.swap(g_strFallbackFolder);
    }
    // If the file is still unreadable, that call stores the folder back as the fallback.
    if (!folder.empty()) (void)RegisterInstalledProgramsIfMissing(folder);
}

}  // namespace

bool SplitSettingsConfigured() { return g_splitSizeKB != 0 && !g_splitBaseName.empty(); }

bool FtpSettingsComplete() {
    return !g_ftpHost.empty() && !g_ftpUserName.empty() && !g_ftpPassword.empty() &&
           !g_ftpDirectory.empty();
}

// Split from the right, so only the user name can hold a ';'. "a;b;pw;host;/dir" gives user "a;b".
// With fewer fields the leading ones are empty: "host;/dir" gives host "host", an empty password
// and an empty user.
FtpEntry ParseFtpEntryText(std::string_view text) {
    FtpEntry entry;
    std::string_view rest = text;
    entry.directory = TakeLastField(rest);
    entry.hostAddress = TakeLastField(rest);
    entry.password = TakeLastField(rest);
    entry.userName.assign(rest);
    return entry;
}

// The reserve counts the three separators. ParseFtpEntryText reads this back field for field as
// long as only the user name holds a ';'.
std::string FormatFtpEntryText(std::string_view userName, std::string_view password,
                               std::string_view hostAddress, std::string_view directory) {
    std::string text;
    text.reserve(userName.size() + password.size() + hostAddress.size() + directory.size() + 3);
    text.append(userName).append(";").append(password).append(";");
    text.append(hostAddress).append(";").append(directory);
    return text;
}

std::vector<std::string> LoadFtpEntryNames() {
    std::vector<std::string> names;
    CRegistryKey key;
    // An absent key gives an empty list.
    if (!key.Open(kFtpKeyPath)) return names;
    std::string name;
    for (std::size_t index = 0; key.EnumValueName(index, name); ++index) {
        // The walk stops at the first name too long for the buffer, as LookUpFtpEntry's does, so
        // both see the same entries. Names that trim to nothing are skipped.
        if (name.size() >= kFtpEntryNameBufferSize) break;
        std::string trimmed = Trim(name);
        if (!trimmed.empty()) names.push_back(std::move(trimmed));
    }
    return names;
}

void ResetProcessSettings() {
    g_splitBaseName.clear();
    g_passphrase.clear();
    g_splitSizeKB = 0;
    g_ftpDirectory.clear();
    g_ftpHost.clear();
    g_ftpEntryName.clear();
    g_ftpUserName.clear();
    g_ftpPassword.clear();
    g_ftpSecurity = FtpSecurity{};
    // The installed-program overrides are guarded by the fallback mutex, unlike the settings
    // above.
    std::lock_guard<std::mutex> lock(g_fallbackMutex);
    g_installedOverrides.clear();
}

void LoadCurrentFtpEntry() {
    // Everything is cleared first, so a missing key or an empty current-entry marker leaves every
    // FTP setting empty.
    g_ftpEntryName.clear();
    g_ftpHost.clear();
    g_ftpDirectory.clear();
    g_ftpPassword.clear();
    g_ftpUserName.clear();
    g_ftpSecurity = FtpSecurity{};
    CRegistryKey key;
    if (!key.Open(kFtpKeyPath)) return;
    // The key's default value ("") names the current entry.
    g_ftpEntryName = Trim(key.QueryValue("").value_or(std::string()));
    if (g_ftpEntryName.empty()) return;
    // Security is loaded for the named entry even when that entry's own value is missing.
    g_ftpSecurity = LoadFtpSecurity(g_ftpEntryName);
    if (auto text = key.QueryValue(g_ftpEntryName)) {
        FtpEntry fields = ParseFtpEntryText(*text);
        g_ftpUserName = std::move(fields.userName);
        g_ftpPassword = std::move(fields.password);
        g_ftpHost = std::move(fields.hostAddress);
        g_ftpDirectory = std::move(fields.directory);
    }
}

std::string LookUpFtpEntry(std::string_view name) {
    // The default value (the current-entry marker) is not an entry, so an
    // empty name never matches it.
    if (name.empty()) return {};
    CRegistryKey key;
    if (!key.Open(kFtpKeyPath)) return {};
    std::string valueName;
    for (std::size_t index = 0; key.EnumValueName(index, valueName); ++index) {
        if (valueName.size() >= kFtpEntryNameBufferSize) break;
        // Names are compared without regard to case; the value is read under the stored spelling.
        if (EqualsNoCase(valueName, name)) return key.QueryValue(valueName).value_or(std::string());
    }
    return {};
}

bool SaveFtpEntry(const FtpEntry& entry) {
    bool written = false;
    if (!entry.name.empty()) {
        CRegistryKey key;
        // Key, entry text, then the current-entry marker: && stops at the first failed write. An
        // empty name writes nothing and returns false.
        written = key.Create(kFtpKeyPath) &&
                  key.SetValue(entry.name, FormatFtpEntryText(entry.userName, entry.password,
                                                              entry.hostAddress, entry.directory)) &&
                  key.SetValue("", entry.name);
    }
    // A pending registration is completed only when all three writes succeeded.
    if (written) CompletePendingRegistration();
    // The in-memory settings follow the entry even when the file could not be
    // written, so the rest of this session uses what the user chose.
    g_ftpUserName = entry.userName;
    g_ftpPassword = entry.password;
    g_ftpHost = entry.hostAddress;
    g_ftpDirectory = entry.directory;
    g_ftpEntryName = entry.name;
    g_ftpSecurity = entry.name.empty() ? FtpSecurity{} : LoadFtpSecurity(entry.name);
    return written;
}

// Returns the first problem found, checking the fields in table order and, within each, control
// characters, then ';', then length in bytes. Returns "" when all fields pass. Example: password
// "a;b" gives the ';' message.
std::string FtpEntryProblem(const FtpEntry& entry) {
    struct Field {
        const char* what;
        const std::string& text;
        std::size_t maxLength;
        bool semicolonAllowed;
    };
    // The user name comes first in the entry text, which is split from the
    // right: a ';' there is read back whole.
    const Field fields[] = {
        {"entry name", entry.name, kFtpEntryNameBufferSize - 1, true},
        {"user name", entry.userName, kMaxFtpUserNameLength, true},
        {"password", entry.password, kMaxFtpPasswordLength, false},
        {"host address", entry.hostAddress, kMaxFtpHostLength, false},
        {"directory", entry.directory, kMaxFtpDirectoryLength, false},
    };
    for (const Field& field : fields) {
        for (unsigned char c : field.text)
            if (c < 0x20 || c == 0x7f)
                return std::string("The ") + field.what + " may not contain control characters (such as line breaks).";
        if (!field.semicolonAllowed && field.text.find(';') != std::string::npos)
            return std::string("The ") + field.what + " may not contain \";\": it separates the fields of a stored entry.";
        if (field.text.size() > field.maxLength)
            return std::string("The ") + field.what + " is longer than " + std::to_string(field.maxLength) +
                   " characters.";
    }
    return {};
}

// The stored spelling of an entry's name, or "" when there is none.
static std::string StoredFtpEntryName(std::string_view name) {
    // Goes through LoadFtpEntryNames, so the stored spelling comes back trimmed. Names past the
    // long-name stop are never found.
    for (const std::string& stored : LoadFtpEntryNames())
        if (EqualsNoCase(stored, name)) return stored;
    return {};
}

bool DeleteFtpEntry(std::string_view name) {
    CRegistryKey key;
    // A missing key means there is nothing to delete: success, unless the file itself cannot be
    // read.
    if (!key.Open(kFtpKeyPath)) return !RegistryFileIsUnreadable();
    std::string current = Trim(key.QueryValue("").value_or(std::string()));
    if (!key.DeleteValue(name)) return false;
    // The current-entry marker goes too when it names this entry.
    if (!current.empty() && EqualsNoCase(current, name) && !key.DeleteValue("")) return false;
    CRegistryKey security;
    // The entry's security value is removed only when the security key exists.
    if (security.Open(kFtpSecurityKeyPath) && !security.DeleteValue(name)) return false;
    // If this was the in-memory current entry, reloading empties the FTP settings, since its
    // marker is gone.
    if (EqualsNoCase(g_ftpEntryName, name)) LoadCurrentFtpEntry();
    return true;
}

bool UseFtpEntry(std::string_view name) {
    std::string stored = StoredFtpEntryName(Trim(name));
    if (stored.empty()) return false;
    CRegistryKey key;
    // The marker is set to the stored spelling so that LoadCurrentFtpEntry finds the value.
    if (!key.Open(kFtpKeyPath) || !key.SetValue("", stored)) return false;
    LoadCurrentFtpEntry();
    return true;
}

FtpSecurity ParseFtpSecurityText(std::string_view text) {
    FtpSecurity security;
    std::size_t semicolon = text.find(';');
    std::string_view mode = text.substr(0, semicolon);
    // Any mode other than exactly "try-tls" requires TLS, including empty text. Example:
    // "try-tls;/etc/ca.pem" gives requireTls false and caFile "/etc/ca.pem".
    security.requireTls = mode != "try-tls";
    if (semicolon != std::string_view::npos) security.caFile.assign(text.substr(semicolon + 1));
    return security;
}

std::string FormatFtpSecurityText(const FtpSecurity& security) {
    // Everything after the first ';' is read back as the CA file, so a CA path holding ';'
    // survives the round trip.
    return std::string(security.requireTls ? "require-tls;" : "try-tls;") + security.caFile;
}

FtpSecurity LoadFtpSecurity(std::string_view name) {
    CRegistryKey key;
    if (name.empty() || !key.Open(kFtpSecurityKeyPath)) return {};
    if (auto text = key.QueryValue(name)) return ParseFtpSecurityText(*text);
    return {};
}

bool SaveFtpSecurity(std::string_view name, const FtpSecurity& security) {
    if (name.empty()) return false;
    CRegistryKey key;
    bool written = key.Create(kFtpSecurityKeyPath);
    if (written) {
        // Default settings need no value; an entry without one reads as default.
        written = (security.requireTls || !security.caFile.empty())
                      ? key.SetValue(name, FormatFtpSecurityText(security))
                      : key.DeleteValue(name);
    }
    // The in-memory security changes only when this entry is the current one, compared without
    // regard to case.
    if (written && EqualsNoCase(g_ftpEntryName, name)) g_ftpSecurity = security;
    return written;
}

std::string LastSettingsWriteProblem() { return LastRegistryWriteProblem(); }

// Lookup order: this run's overrides, then the product key in the file, then the fallback folder.
// An override with an empty path hides the file's value.
std::string ReadInstalledPath(const char* valueName) {
    {
        std::lock_guard<std::mutex> lock(g_fallbackMutex);
        for (const auto& [name, path] : g_installedOverrides)
            if (EqualsNoCase(name, valueName)) return path;
    }
    CRegistryKey key;
    if (key.Open(kProductKeyPath)) {
        if (auto path = key.QueryValue(valueName)) return *path;
    }
    std::lock_guard<std::mutex> lock(g_fallbackMutex);
    if (g_strFallbackFolder.empty()) return {};
    // With a fallback folder the path is built from it, e.g. JoinPath(folder, "Unsealer.exe").
    if (EqualsNoCase(valueName, kExePathValueName)) return JoinPath(g_strFallbackFolder, kStubProgramName);
    if (EqualsNoCase(valueName, kMergePathValueName))
        return JoinPath(g_strFallbackFolder, kMergerProgramName);
    return {};
}

bool RegisterInstalledProgramsIfMissing(const std::string& folder) {
    if (folder.empty()) return false;
    // With an unreadable file nothing is written: the folder is kept for this process, and the
    // call reports success.
    if (RegistryFileIsUnreadable()) {
        std::lock_guard<std::mutex> lock(g_fallbackMutex);
        g_strFallbackFolder = folder;
        return true;
    }
    CRegistryKey key;
    if (!key.Open(kProductKeyPath) && !key.Create(kProductKeyPath)) return false;
    bool ok = true;
    // Only missing values are written, so a path already registered is never replaced here.
    if (!key.QueryValue(kExePathValueName))
        ok = key.SetValue(kExePathValueName, JoinPath(folder, kStubProgramName)) && ok;
    if (!key.QueryValue(kMergePathValueName))
        ok = key.SetValue(kMergePathValueName, JoinPath(folder, kMergerProgramName)) && ok;
    return ok;
}

std::vector<InstalledProgramCheck> CheckAndRegisterInstalledPrograms(const std::string& folder,
                                                                     std::string_view format) {
    struct Program {
        const char* valueName;
        const char* programName;
        const char* kind;
    };
    const Program programs[] = {{kExePathValueName, kStubProgramName, kStubKind},
                                {kMergePathValueName, kMergerProgramName, kMergerKind}};
    {
        // A fresh look: what an earlier check decided no longer holds.
        std::lock_guard<std::mutex> lock(g_fallbackMutex);
        // The overrides are cleared before the reads below, so wasMissing reflects only the file
        // and the fallback folder.
        g_installedOverrides.clear();
    }
    // A missing value is written from `folder` first, as the installer would have.
    std::vector<bool> wasMissing;
    // Recorded before the registration call, so a program found only after it is reported as
    // Registered rather than Usable.
    for (const Program& p : programs) wasMissing.push_back(ReadInstalledPath(p.valueName).empty());
    if (!folder.empty()) (void)RegisterInstalledProgramsIfMissing(folder);

    std::vector<InstalledProgramCheck> checks;
    for (std::size_t i = 0; i < std::size(programs); ++i) {
        const Program& p = programs[i];
        InstalledProgramCheck check;
        check.valueName = p.valueName;
        check.programName = p.programName;
        check.registeredPath = ReadInstalledPath(p.valueName);
        check.installedPath = folder.empty() ? std::string() : JoinPath(folder, p.programName);
        // An empty reason means the program is usable.
        check.registeredProblem = ProgramUnusableReason(check.registeredPath, p.kind, LOCKVANE_VERSION, format);
        if (check.registeredProblem.empty()) {
            check.result = wasMissing[i] ? InstalledProgramCheck::Result::Registered
                                         : InstalledProgramCheck::Result::Usable;
        } else {
            // The same path is not checked twice.
            if (check.installedPath != check.registeredPath)
                check.installedProblem = ProgramUnusableReason(check.installedPath, p.kind, LOCKVANE_VERSION, format);
            else
                check.installedProblem = check.registeredProblem;
            std::string use;
            if (check.installedProblem.empty()) {
                check.result = InstalledProgramCheck::Result::Replaced;
                use = check.installedPath;
                CRegistryKey key;
                // A file that cannot be written still lets this run use it.
                if (RegistryFileIsUnreadable() || !(key.Open(kProductKeyPath) || key.Create(kProductKeyPath)) ||
                    !key.SetValue(p.valueName, check.installedPath))
                    check.saveProblem = RegistryFileIsUnreadable() ? "the settings file cannot be read"
                                                                   : LastRegistryWriteProblem();
            } else {
                check.result = InstalledProgramCheck::Result::Unusable;
            }
            // Both Replaced and Unusable programs get an override. Unusable ones get "", so
            // ReadInstalledPath no longer returns the broken registered path.
            std::lock_guard<std::mutex> lock(g_fallbackMutex);
            g_installedOverrides.emplace_back(p.valueName, use);
        }
        checks.push_back(std::move(check));
    }
    return checks;
}

void LoadSettingsAtStart() { LoadCurrentFtpEntry(); }

void ReportSettingsLoadProblem(CMessageHost& host) {
    // A warning is shown only when a load problem was recorded.
    std::string problem = TakeRegistryLoadProblem();
    if (!problem.empty()) host.ShowMessage(problem, kApplicationName, MessageIcon::Warning);
}

}  // namespace lockvane
