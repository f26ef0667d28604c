// "Tessaly.FTP.1" over libcurl: logs in to an FTP server (upgrading to TLS
// when the server offers it), stores one file at a time through a temporary
// name that is renamed into place only once the whole file has arrived, and
// disconnects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "platform/ComponentRegistry.h"

namespace lockvane {

// Results of the FTP component's calls; 0 is success, as every caller
// relies on. The others let a caller (or a test) tell why a call failed.
enum FtpResult : int32_t {
    kFtpOk = 0,
    kFtpBadArgument = 1,        // host field, directory or name unusable
    kFtpNotConnected = 2,       // PutFile without a successful Connect
    kFtpCannotConnect = 3,      // server unreachable, or it stopped answering
    kFtpLoginDenied = 4,        // user name or password refused
    kFtpLocalFileUnreadable = 5,
    kFtpNoRemoteDirectory = 6,  // the remote directory does not exist (or can't be entered)
    kFtpTransferFailed = 7,     // the server refused the file or the transfer broke off
    kFtpRenameFailed = 8,       // stored, but it could not be given its final name
    kFtpInternalError = 9,
};

// Seconds allowed for the TCP connection, and for each server reply; a
// transfer that moves no data for kFtpStallSeconds is given up as well.
inline constexpr long kFtpConnectTimeoutSeconds = 15;
inline constexpr long kFtpResponseTimeoutSeconds = 30;
inline constexpr long kFtpStallSeconds = 30;

// Suffix of the name a file is stored under until it is complete.
inline constexpr const char* kFtpPartialSuffix = ".part";

class CCurlFtpComponent : public CFtpComponent {
public:
    CCurlFtpComponent();
    ~CCurlFtpComponent() override;
    CCurlFtpComponent(const CCurlFtpComponent&) = delete;
    CCurlFtpComponent& operator=(const CCurlFtpComponent&) = delete;

    // `host` is an address (IPv4, a name, or [IPv6]) with an optional
    // ":port" (default 21). Logs in, so a refused password fails here; an
    // empty user name logs in as "anonymous".
    int32_t Connect(const std::string& host, const std::string& userName,
                    const std::string& password) override;
    // Stores the local file as `remoteName` in `remoteDirectory`, which must
    // exist. A directory starting with '/' is taken from the server's root,
    // any other from the login directory. The file is written under
    // remoteName + kFtpPartialSuffix and renamed when complete.
    int32_t PutFile(const std::string& localPath, const std::string& remoteDirectory,
                    const std::string& remoteName) override;
    // Closes the connection (QUIT). Always 0.
    int32_t Disconnect() override;

    // Why the last failed call failed, in words; empty after a success.
    const std::string& LastError() const noexcept { return m_strLastError; }

    // For tests that need a dead server to be noticed sooner.
    void SetResponseTimeout(long seconds) noexcept { m_nResponseTimeout = seconds; }
    // Certificates to trust instead of the system's (PEM file), for servers
    // with a private certificate; takes effect at the next Connect.
    void SetCertificateAuthorityFile(std::string path) { m_strCaFile = std::move(path); }

private:
    int32_t Fail(int32_t result, std::string text);
    void ApplyCommonOptions();
    void CloseHandle() noexcept;
    void RemovePartialFile(const std::string& directoryUrl, const std::string& partialName);

    CURL* m_pCurl = nullptr;
    std::string m_strBaseUrl;  // "ftp://host:port/"
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strLastError;
    std::string m_strCaFile;
    long m_nResponseTimeout = kFtpResponseTimeoutSeconds;
    bool m_bConnected = false;
};

std::unique_ptr<CComponent> CreateFtpComponent();

}  // namespace lockvane
