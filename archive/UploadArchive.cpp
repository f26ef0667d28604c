// One upload: create the FTP component, Connect, PutFile, Disconnect.
#include "archive/UploadArchive.h"

#include <exception>
#include <memory>

#include "platform/ComponentRegistry.h"
#include "platform/Text.h"

namespace lockvane {

UploadResult UploadArchive(CMessageHost& host, const std::string& archivePath, const std::string& ftpHost,
                           const std::string& ftpUserName, const std::string& ftpPassword,
                           const std::string& ftpDirectory, const FtpSecurity& security,
                           CProgressObserver* observer) {
    auto cancelled = [observer] { return observer && observer->IsCancelRequested(); };
    if (cancelled()) return UploadResult::Cancelled;
    // Declared outside the try so the component is still alive while an
    // error from it is shown, and released on every way out.
    std::unique_ptr<CFtpComponent> ftp;
    try {
        ftp = CreateComponentAs<CFtpComponent>(kFtpProgId);
        if (!ftp) {
            host.ShowMessageWithDetails(kUploadConnectFailed, "the FTP component could not be created",
                                        kUploadCaption, MessageIcon::Error);
            return UploadResult::Failed;
        }
        if (observer) ftp->SetCancelCheck(cancelled);
        ftp->SetTlsRequired(security.requireTls);
        if (!security.caFile.empty()) ftp->SetCertificateAuthorityFile(security.caFile);
        if (ftp->Connect(ftpHost, ftpUserName, ftpPassword) != 0) {
            if (cancelled()) return UploadResult::Cancelled;
            host.ShowMessageWithDetails(kUploadConnectFailed, ftp->LastError(), kUploadCaption, MessageIcon::Error);
            return UploadResult::Failed;
        }
        const std::string remoteName(BareName(archivePath));
        if (ftp->PutFile(archivePath, ftpDirectory, remoteName) != 0) {
            // The component has removed its temporary file either way.
            if (cancelled()) return UploadResult::Cancelled;
            host.ShowMessageWithDetails(kUploadPutFileFailed, ftp->LastError(), kUploadCaption, MessageIcon::Error);
            return UploadResult::Failed;
        }
        (void)ftp->Disconnect();
        return UploadResult::Succeeded;
    } catch (const std::exception& error) {
        // A component that raises instead of returning a result (a
        // CComponentError, or anything else it lets escape) ends the upload.
        host.ShowMessage(error.what(), kApplicationName, MessageIcon::Error);
        return UploadResult::Failed;
    }
}

}  // namespace lockvane
