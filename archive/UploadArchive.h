// Storing the finished archive on the current FTP entry's server through the
// "Tessaly.FTP.1" component.
#pragma once

#include <string>

#include "archive/Progress.h"
#include "platform/MessageHost.h"
#include "settings/SettingsStore.h"

namespace lockvane {

inline constexpr const char* kUploadCaption = kProductCaption;
inline constexpr const char* kUploadConnectFailed = "Encryption completed. FTP Connection failed";
inline constexpr const char* kUploadPutFileFailed = "Encryption completed. FTP PutFile failed";

enum class UploadResult {
    Succeeded,
    Failed,     // one message shown; the archive stays complete where it is
    Cancelled,  // nothing shown, nothing left on the server: the caller says it was cancelled
};

// Connects with the given fields (passed as they are, empty ones included),
// stores the archive in `ftpDirectory` under the name after the archive
// path's last '/', and disconnects. On failure shows one error message, with
// the component's reason as its details:
//   - component missing, or Connect not 0: kUploadConnectFailed;
//   - PutFile not 0: kUploadPutFileFailed (no Disconnect is sent then);
//   - a call throws: the error's text, captioned with the application's name.
// `observer`, when given, is asked whether the run was cancelled, before and
// during the transfer (several times a second); a cancelled upload stops at
// once, leaves nothing on the server and shows nothing. The component is
// released before returning on every path; the archive itself is never
// touched.
[[nodiscard]] UploadResult UploadArchive(CMessageHost& host, const std::string& archivePath,
                                         const std::string& ftpHost, const std::string& ftpUserName,
                                         const std::string& ftpPassword, const std::string& ftpDirectory,
                                         const FtpSecurity& security, CProgressObserver* observer);

}  // namespace lockvane
