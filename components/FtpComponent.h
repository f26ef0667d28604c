// "Tessaly.FTP.1" over libcurl: logs in to an FTP server (upgrading to TLS
// when the server offers it, or refusing a server without it when TLS is
// required), stores one file at a time through a temporary name of its own
// that is renamed into place only once the whole file has arrived, and
// disconnects.
#pragma once

#include <cstdint>
#include <functional>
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
    kFtpCancelled = 10,         // the cancel check said stop
    kFtpTlsRefused = 11,        // TLS required, and the server does not offer it
};

// Seconds allowed for the TCP connection, and for each server reply; a
// transfer that moves no data for kFtpStallSeconds is given up as well.
inline constexpr long kFtpConnectTimeoutSeconds = 15;
inline constexpr long kFtpResponseTimeoutSeconds = 30;
inline constexpr long kFtpStallSeconds = 30;

// Suffix of the name a file is stored under until it is complete:
// "<name>.<8 random hex digits>.part", a name of this upload's own, so two
// uploads of the same name never write into one file.
inline constexpr const char* kFtpPartialSuffix = ".part";
// How often a waiting call asks whether it was cancelled, in milliseconds.
inline constexpr int kFtpCancelPollMs = 50;
// Seconds allowed for removing the temporary file after a failure.
inline constexpr long kFtpCleanupSeconds = 15;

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
    // any other from the login directory. The file is written under a
    // temporary name (see kFtpPartialSuffix) and renamed when complete; on
    // every failure, a cancel included, the temporary file is removed.
    int32_t PutFile(const std::string& localPath, const std::string& remoteDirectory,
                    const std::string& remoteName) override;
    // Closes the connection (QUIT). Always 0.
    int32_t Disconnect() override;

    // Why the last failed call failed, in words; empty after a success.
    std::string LastError() const override { return m_strLastError; }
    void SetCancelCheck(std::function<bool()> isCancelled) override { m_cancelCheck = std::move(isCancelled); }
    // Without it, TLS is used when the server offers it (AUTH TLS) and the
    // login goes in the clear otherwise; with it, such a server is refused
    // before the password is sent. Takes effect at the next Connect.
    void SetTlsRequired(bool required) override { m_bRequireTls = required; }
    // Certificates to trust instead of the system's (PEM file), for servers
    // with a private certificate; takes effect at the next Connect. Without
    // one, CURL_CA_BUNDLE, then SSL_CERT_FILE and SSL_CERT_DIR are honoured
    // as the curl tool honours them.
    void SetCertificateAuthorityFile(std::string path) override { m_strCaFile = std::move(path); }

    // For tests that need a dead server to be noticed sooner.
    void SetResponseTimeout(long seconds) noexcept { m_nResponseTimeout = seconds; }

private:
    int32_t Fail(int32_t result, std::string text);
    void ApplyCommonOptions();
    void CloseHandle() noexcept;
    void RemovePartialFile(const std::string& directoryUrl, const std::string& partialName);
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // Runs the transfer set up on the handle; `cancellable` lets the cancel
    // check stop it.
    CURLcode Perform(bool cancellable);
    bool CancelRequested() const { return m_cancelCheck && m_cancelCheck(); }

    CURL* m_pCurl = nullptr;
    CURLM* m_pMulti = nullptr;
    std::string m_strBaseUrl;  // "ftp://host:port/"
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strLastError;
    std::string m_strCaFile;
    std::function<bool()> m_cancelCheck;
    long m_nResponseTimeout = kFtpResponseTimeoutSeconds;
    bool m_bRequireTls = false;
    bool m_bConnected = false;
};

std::unique_ptr<CComponent> CreateFtpComponent();

}  // namespace lockvane
