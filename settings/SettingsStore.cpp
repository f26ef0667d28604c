// The settings store: process-wide settings and the FTP entries and installed
// paths in the registry file.
#include "settings/SettingsStore.h"

#include <mutex>

#include "platform/InstallLayout.h"
#include "platform/RegistryFile.h"
#include "platform/Text.h"

namespace lockvane {

std::string g_splitBaseName;
std::string g_passphrase;
int32_t g_splitSizeKB = 0;
std::string g_ftpDirectory;
std::string g_ftpHost;
std::string g_ftpEntryName;
std::string g_ftpUserName;
std::string g_ftpPassword;

namespace {

// Installed-program folder registered while the registry file was damaged:
// used for this process only, so a damaged file does not stop encryption and
// is not replaced without the user saving.
std::mutex g_fallbackMutex;
std::string g_strFallbackFolder;


// Cuts the part after the last ';' off `rest` (all of it when there is none).
std::string TakeLastField(std::string_view& rest) {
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
        folder.swap(g_strFallbackFolder);
    }
    if (!folder.empty()) (void)RegisterInstalledProgramsIfMissing(folder);
}

}  // namespace

bool SplitSettingsConfigured() { return g_splitSizeKB != 0 && !g_splitBaseName.empty(); }

bool FtpSettingsComplete() {
    return !g_ftpHost.empty() && !g_ftpUserName.empty() && !g_ftpPassword.empty() &&
           !g_ftpDirectory.empty();
}

FtpEntry ParseFtpEntryText(std::string_view text) {
    FtpEntry entry;
    std::string_view rest = text;
    entry.directory = TakeLastField(rest);
    entry.hostAddress = TakeLastField(rest);
    entry.password = TakeLastField(rest);
    entry.userName.assign(rest);
    return entry;
}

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
    if (!key.Open(kFtpKeyPath)) return names;
    std::string name;
    for (std::size_t index = 0; key.EnumValueName(index, name); ++index) {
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
}

void LoadCurrentFtpEntry() {
    g_ftpEntryName.clear();
    g_ftpHost.clear();
    g_ftpDirectory.clear();
    g_ftpPassword.clear();
    g_ftpUserName.clear();
    CRegistryKey key;
    if (!key.Open(kFtpKeyPath)) return;
    g_ftpEntryName = Trim(key.QueryValue("").value_or(std::string()));
    if (g_ftpEntryName.empty()) return;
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
        if (EqualsNoCase(valueName, name)) return key.QueryValue(valueName).value_or(std::string());
    }
    return {};
}

bool SaveFtpEntry(const FtpEntry& entry) {
    bool written = false;
    if (!entry.name.empty()) {
        CRegistryKey key;
        written = key.Create(kFtpKeyPath) &&
                  key.SetValue(entry.name, FormatFtpEntryText(entry.userName, entry.password,
                                                              entry.hostAddress, entry.directory)) &&
                  key.SetValue("", entry.name);
    }
    if (written) CompletePendingRegistration();
    // The in-memory settings follow the entry even when the file could not be
    // written, so the rest of this session uses what the user chose.
    g_ftpUserName = entry.userName;
    g_ftpPassword = entry.password;
    g_ftpHost = entry.hostAddress;
    g_ftpDirectory = entry.directory;
    g_ftpEntryName = entry.name;
    return written;
}

std::string ReadInstalledPath(const char* valueName) {
    CRegistryKey key;
    if (key.Open(kProductKeyPath)) {
        if (auto path = key.QueryValue(valueName)) return *path;
    }
    std::lock_guard<std::mutex> lock(g_fallbackMutex);
    if (g_strFallbackFolder.empty()) return {};
    if (EqualsNoCase(valueName, kExePathValueName)) return JoinPath(g_strFallbackFolder, kStubProgramName);
    if (EqualsNoCase(valueName, kMergePathValueName))
        return JoinPath(g_strFallbackFolder, kMergerProgramName);
    return {};
}

bool RegisterInstalledProgramsIfMissing(const std::string& folder) {
    if (folder.empty()) return false;
    if (RegistryFileIsDamaged()) {
        std::lock_guard<std::mutex> lock(g_fallbackMutex);
        g_strFallbackFolder = folder;
        return true;
    }
    CRegistryKey key;
    if (!key.Open(kProductKeyPath) && !key.Create(kProductKeyPath)) return false;
    bool ok = true;
    if (!key.QueryValue(kExePathValueName))
        ok = key.SetValue(kExePathValueName, JoinPath(folder, kStubProgramName)) && ok;
    if (!key.QueryValue(kMergePathValueName))
        ok = key.SetValue(kMergePathValueName, JoinPath(folder, kMergerProgramName)) && ok;
    return ok;
}

void LoadSettingsAtStart() { LoadCurrentFtpEntry(); }

void ReportSettingsLoadProblem(CMessageHost& host) {
    std::string problem = TakeRegistryLoadProblem();
    if (!problem.empty()) host.ShowMessage(problem, kApplicationName, MessageIcon::Warning);
}

}  // namespace lockvane
