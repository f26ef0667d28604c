// Storing the finished archive on the current FTP entry's server through the
// "Tessaly.FTP.1" component.
#pragma once

#include <string>

#include "platform/MessageHost.h"

namespace lockvane {

inline constexpr const char* kUploadCaption = kProductCaption;
inline constexpr const char* kUploadConnectFailed = "Encryption completed. FTP Connection failed";
inline constexpr const char* kUploadPutFileFailed = "Encryption completed. FTP PutFile failed";

// Connects with the given fields (passed as they are, empty ones included),
// stores the archive in `ftpDirectory` under the name after the archive
// path's last '/', and disconnects. Returns true when the archive was
// stored; otherwise shows one error message and returns false:
//   - component missing, or Connect not 0: kUploadConnectFailed;
//   - PutFile not 0: kUploadPutFileFailed (no Disconnect is sent then);
//   - a call throws: the error's text, captioned with the application's name.
// The component is released before returning on every path; the archive
// itself is never touched.
[[nodiscard]] bool UploadArchive(CMessageHost& host, const std::string& archivePath,
                                 const std::string& ftpHost, const std::string& ftpUserName,
                                 const std::string& ftpPassword, const std::string& ftpDirectory);

}  // namespace lockvane
