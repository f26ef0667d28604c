// One upload: create the FTP component, Connect, PutFile, Disconnect.
#include "archive/UploadArchive.h"

#include <exception>
#include <memory>

#include "platform/ComponentRegistry.h"
#include "platform/Text.h"

namespace lockvane {

bool UploadArchive(CMessageHost& host, const std::string& archivePath, const std::string& ftpHost,
                   const std::string& ftpUserName, const std::string& ftpPassword,
                   const std::string& ftpDirectory) {
    // Declared outside the try so the component is still alive while an
    // error from it is shown, and released on every way out.
    std::unique_ptr<CFtpComponent> ftp;
    try {
        ftp = CreateComponentAs<CFtpComponent>(kFtpProgId);
        if (!ftp || ftp->Connect(ftpHost, ftpUserName, ftpPassword) != 0) {
            host.ShowMessage(kUploadConnectFailed, kUploadCaption, MessageIcon::Error);
            return false;
        }
        const std::string remoteName(BareName(archivePath));
        if (ftp->PutFile(archivePath, ftpDirectory, remoteName) != 0) {
            host.ShowMessage(kUploadPutFileFailed, kUploadCaption, MessageIcon::Error);
            return false;
        }
        (void)ftp->Disconnect();
        return true;
    } catch (const std::exception& error) {
        // A component that raises instead of returning a result (a
        // CComponentError, or anything else it lets escape) ends the upload.
        host.ShowMessage(error.what(), kApplicationName, MessageIcon::Error);
        return false;
    }
}

}  // namespace lockvane
