// The FTP component over one libcurl easy handle, kept from Connect to
// Disconnect so the logged-in connection is re-used by PutFile.
#include "components/FtpComponent.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {

void InitCurlOnce() {
    // curl_global_init is not thread-safe itself; the program never calls
    // curl_global_cleanup, as other threads may still hold handles at exit.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

bool AppendTo(SlistPtr& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

// Control characters would end an FTP command early (CR LF) and let the
// rest of a name be read as a command of its own.
bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool IsPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    long port = std::stol(text);
    return port >= 1 && port <= 65535;
}

// "address[:port]" -> "address:port" for a URL, or "" when unusable. The
// address is an IPv4 address or a host name, or an IPv6 address in [].
std::string UrlAuthority(const std::string& field) {
    std::string address;
    std::string port = "21";
    if (!field.empty() && field[0] == '[') {
        std::size_t close = field.find(']');
        if (close == std::string::npos || close < 2) return {};
        for (std::size_t i = 1; i < close; ++i) {
            char c = field[i];
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return {};
        }
        address = field.substr(0, close + 1);
        std::string rest = field.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return {};
            port = rest.substr(1);
        }
    } else {
        std::size_t colon = field.find(':');
        address = field.substr(0, colon);
        if (colon != std::string::npos) port = field.substr(colon + 1);
        if (address.empty()) return {};
        for (char c : address)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return {};
    }
    if (!IsPort(port)) return {};
    return address + ":" + port;
}

std::string Escape(CURL* curl, const std::string& text) {
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    if (!escaped) return {};
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// The URL path of a remote directory, ending in '/'. Every folder name is
// percent-encoded on its own so curl changes into one folder at a time; a
// leading '/' becomes "%2F", which makes curl start from the server's root
// instead of the login directory.
bool DirectoryUrlPath(CURL* curl, const std::string& directory, std::string& path) {
    path.clear();
    std::size_t start = 0;
    if (!directory.empty() && directory[0] == '/') {
        path = "%2F/";
        start = 1;
    }
    while (start <= directory.size()) {
        std::size_t slash = directory.find('/', start);
        if (slash == std::string::npos) slash = directory.size();
        if (slash > start) {
            std::string segment = Escape(curl, directory.substr(start, slash - start));
            if (segment.empty()) return false;
            path += segment + "/";
        }
        start = slash + 1;
    }
    return true;
}

bool IsUsableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           !HasControlCharacter(name);
}

struct ReadSource {
    std::FILE* file = nullptr;
    bool bReadFailed = false;
};

std::size_t ReadFromFile(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* source = static_cast<ReadSource*>(user);
    std::size_t got = ReadFully(source->file, buffer, size * count);
    if (got < size * count && std::ferror(source->file)) {
        source->bReadFailed = true;
        return CURL_READFUNC_ABORT;
    }
    return got;
}

// A temporary name no other upload of the same file picks: the final name
// and 32 random bits.
std::string PartialNameFor(const std::string& remoteName) {
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        // Without the kernel's generator, time and process id still tell
        // two concurrent runs apart.
        random = uint32_t(::time(nullptr)) ^ (uint32_t(::getpid()) << 16) ^ uint32_t(reinterpret_cast<uintptr_t>(&random));
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", random);
    return remoteName + "." + hex + kFtpPartialSuffix;
}

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void WipeString(std::string& text) noexcept {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace

CCurlFtpComponent::CCurlFtpComponent() { InitCurlOnce(); }

CCurlFtpComponent::~CCurlFtpComponent() {
    CloseHandle();
    WipeString(m_strPassword);
}

int CCurlFtpComponent::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero makes curl stop the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<CCurlFtpComponent*>(self)->CancelRequested() ? 1 : 0;
}

CURLcode CCurlFtpComponent::Perform(bool cancellable) {
    // Through a multi handle that wakes every kFtpCancelPollMs: while data
    // moves curl asks the progress callback often, but while it waits for a
    // silent server only about once a second, which is too slow for a cancel.
    // The multi handle lives as long as the connection, which its connection
    // cache keeps from Connect to Disconnect.
    if (!m_pMulti && !(m_pMulti = curl_multi_init())) return CURLE_OUT_OF_MEMORY;
    if (cancellable && CancelRequested()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(m_pMulti, m_pCurl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(m_pMulti, &running) != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_pMulti, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_pCurl) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (cancellable && CancelRequested()) {
            // Taking the handle out mid-transfer stops it and drops the connection.
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(m_pMulti, nullptr, 0, kFtpCancelPollMs, nullptr) != CURLM_OK) break;
    }
    curl_multi_remove_handle(m_pMulti, m_pCurl);
    return result;
}

int32_t CCurlFtpComponent::Fail(int32_t result, std::string text) {
    m_strLastError = std::move(text);
    return result;
}

void CCurlFtpComponent::CloseHandle() noexcept {
    if (m_pCurl) {
        curl_easy_cleanup(m_pCurl);
        m_pCurl = nullptr;
    }
    if (m_pMulti) {
        // The multi handle keeps the logged-in connection; closing it sends QUIT.
        curl_multi_cleanup(m_pMulti);
        m_pMulti = nullptr;
    }
    m_bConnected = false;
}

void CCurlFtpComponent::ApplyCommonOptions() {
    CURL* c = m_pCurl;
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The progress callback is how a cancel reaches a running transfer:
    // curl calls it many times a second while data moves.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CCurlFtpComponent::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, m_cancelCheck ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    // Without a user name curl logs in as "anonymous", as FTP clients do.
    if (!m_strUserName.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, m_strUserName.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, m_strPassword.c_str());
    }
    // Encrypt the login and the file whenever the server can; servers
    // without TLS still work in the clear unless the entry requires TLS, in
    // which case curl refuses to go on when AUTH TLS is answered with an
    // error (so an attacker in the middle cannot strip TLS to read the
    // password).
    // A server that offers TLS must prove who it is: a certificate that
    // doesn't verify fails the connection rather than falling back.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(m_bRequireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    // Whom to trust: the entry's own CA file, else what the environment
    // names the way the curl tool reads it (CURL_CA_BUNDLE, else
    // SSL_CERT_FILE and SSL_CERT_DIR), else the system's certificates.
    if (!m_strCaFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, m_strCaFile.c_str());
    } else if (const char* bundle = Environment("CURL_CA_BUNDLE")) {
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
    } else {
        if (const char* folder = Environment("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, folder);
        if (const char* file = Environment("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, file);
    }
    // Passive transfers (EPSV, then PASV) pass NAT and firewalls; the data
    // connection goes to the control connection's address.
    curl_easy_setopt(c, CURLOPT_FTPPORT, nullptr);
    curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_NONE));
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
    // A dead or silent server must not hang the run: bounded connection,
    // bounded wait for each reply, and a transfer that stalls is dropped.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kFtpConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, m_nResponseTimeout);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kFtpStallSeconds);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
}

int32_t CCurlFtpComponent::Connect(const std::string& host, const std::string& userName,
                                   const std::string& password) {
    CloseHandle();
    m_strLastError.clear();
    std::string authority = UrlAuthority(host);
    if (authority.empty()) return Fail(kFtpBadArgument, "unusable FTP host \"" + host + "\"");
    if (HasControlCharacter(userName) || HasControlCharacter(password))
        return Fail(kFtpBadArgument, "the user name or password contains control characters");

    m_pCurl = curl_easy_init();
    if (!m_pCurl) return Fail(kFtpInternalError, "cannot start libcurl");
    m_strBaseUrl = "ftp://" + authority + "/";
    m_strUserName = userName;
    WipeString(m_strPassword);
    m_strPassword = password;
    ApplyCommonOptions();

    // Log in and stop there: no file is named and no body is asked for, so
    // curl sends USER, PASS and PWD and keeps the connection for PutFile.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strBaseUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    CURLcode code = Perform(true);
    curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 0L);
    if (code == CURLE_OK) {
        m_bConnected = true;
        return kFtpOk;
    }

    std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
    CloseHandle();
    if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(kFtpCancelled, "cancelled");
    if (code == CURLE_LOGIN_DENIED) return Fail(kFtpLoginDenied, "login refused: " + detail);
    if (code == CURLE_USE_SSL_FAILED)
        return Fail(kFtpTlsRefused, "the server at " + authority +
                                        " does not offer TLS, which this entry requires; the password was not sent");
    return Fail(kFtpCannotConnect, "cannot connect to " + authority + ": " + detail);
}

int32_t CCurlFtpComponent::PutFile(const std::string& localPath, const std::string& remoteDirectory,
                                   const std::string& remoteName) {
    m_strLastError.clear();
    if (!m_bConnected || !m_pCurl) return Fail(kFtpNotConnected, "not connected");
    if (!IsUsableName(remoteName)) return Fail(kFtpBadArgument, "unusable remote file name \"" + remoteName + "\"");
    if (HasControlCharacter(remoteDirectory))
        return Fail(kFtpBadArgument, "the remote directory contains control characters");

    FilePtr file = OpenFile(localPath, "rb");
    int64_t size = FileSize(localPath);
    if (!file || size < 0) return Fail(kFtpLocalFileUnreadable, "cannot read " + localPath);

    std::string directoryPath;
    if (!DirectoryUrlPath(m_pCurl, remoteDirectory, directoryPath))
        return Fail(kFtpInternalError, "cannot encode the remote directory");
    const std::string partialName = PartialNameFor(remoteName);
    const std::string directoryUrl = m_strBaseUrl + directoryPath;
    const std::string fileUrl = directoryUrl + Escape(m_pCurl, partialName);

    // The rename runs on the same connection right after a complete
    // transfer (curl skips it after any failure), so the final name only
    // ever holds a whole file.
    SlistPtr rename;
    if (!AppendTo(rename, "RNFR " + partialName) || !AppendTo(rename, "RNTO " + remoteName))
        return Fail(kFtpInternalError, "out of memory");

    ReadSource source{file.get(), false};
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(m_pCurl, CURLOPT_URL, fileUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_READFUNCTION, ReadFromFile);
    curl_easy_setopt(m_pCurl, CURLOPT_READDATA, &source);
    curl_easy_setopt(m_pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(m_pCurl, CURLOPT_POSTQUOTE, rename.get());
    curl_easy_setopt(m_pCurl, CURLOPT_NOPROGRESS, m_cancelCheck ? 0L : 1L);
    CURLcode code = Perform(true);
    // Nothing of this call may outlive it in the handle.
    curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(m_pCurl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(m_pCurl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(m_pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(m_pCurl, CURLOPT_POSTQUOTE, nullptr);
    if (code == CURLE_OK) return kFtpOk;

    std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
    switch (code) {
    case CURLE_REMOTE_ACCESS_DENIED:
        // curl's result when a CWD into the directory is refused: nothing
        // was stored.
        return Fail(kFtpNoRemoteDirectory,
                    "the remote directory \"" + remoteDirectory + "\" does not exist: " + detail);
    case CURLE_LOGIN_DENIED:
        return Fail(kFtpLoginDenied, "login refused: " + detail);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        // The connection was lost before this call and cannot be made
        // again: nothing was stored, and nothing could be removed.
        return Fail(kFtpCannotConnect, "cannot connect: " + detail);
    default:
        break;
    }
    RemovePartialFile(directoryUrl, partialName);
    if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(kFtpCancelled, "cancelled");
    if (source.bReadFailed) return Fail(kFtpLocalFileUnreadable, "read error in " + localPath);
    if (code == CURLE_QUOTE_ERROR)
        return Fail(kFtpRenameFailed, "cannot rename " + partialName + " to " + remoteName + ": " + detail);
    return Fail(kFtpTransferFailed, "upload failed: " + detail);
}

void CCurlFtpComponent::RemovePartialFile(const std::string& directoryUrl, const std::string& partialName) {
    // Best effort: the server may be gone, or may not let this user delete;
    // the leading '*' keeps a refused DELE from counting as a failure.
    // A cancel stopped the transfer, not this: the removal is not asked
    // whether to stop, only bounded in time. After a cancel the connection
    // is gone and curl logs in again for it.
    SlistPtr remove;
    if (!AppendTo(remove, "*DELE " + partialName)) return;
    curl_easy_setopt(m_pCurl, CURLOPT_URL, directoryUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_POSTQUOTE, remove.get());
    curl_easy_setopt(m_pCurl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT, kFtpCleanupSeconds);
    (void)Perform(false);
    curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(m_pCurl, CURLOPT_POSTQUOTE, nullptr);
}

int32_t CCurlFtpComponent::Disconnect() {
    m_strLastError.clear();
    CloseHandle();
    WipeString(m_strPassword);
    return kFtpOk;
}

std::unique_ptr<CComponent> CreateFtpComponent() { return std::make_unique<CCurlFtpComponent>(); }

}  // namespace lockvane
