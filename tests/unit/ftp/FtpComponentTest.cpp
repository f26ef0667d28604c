// The libcurl FTP component on its own, against the loopback server: why
// each call fails, that one login serves several files, that nothing half
// written keeps the final name, and that odd input never reaches the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "FtpServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "components/FtpComponent.h"

namespace lockvane::test {
namespace {

namespace fs = std::filesystem;

// Returns the names of the non-directory entries directly inside `folder`, without descending into
// subfolders. A folder left under a final name therefore does not count, so an empty set means
// neither the final file nor any temporary `.part` file remains.
// std::filesystem::directory_iterator throws if `folder` does not exist.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder))
        if (!e.is_directory()) names.insert(e.path().filename().string());
    return names;
}

// Counts occurrences of `what` in `text`. Each search restarts one byte after the previous hit, so
// overlapping matches count: "aa" in "aaa" gives 2. The tests use this on the server log to count
// logins and sessions.
int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each test gets a freshly started server, its own temporary folder and an unconnected component.
// Members are destroyed in reverse order, so `m_ftp` goes before `m_local` and `m_server`.
class FtpComponent : public ::testing::Test {
protected:
    // The server must be running before its root can take `incoming`. The archive is 64 KiB + 3 =
    // 65539 bytes, and the third argument picks the content pattern, as it does for SampleBytes.
    void SetUp() override {
        ASSERT_TRUE(m_server.Start()) << m_server.Log();
        fs::create_directories(m_server.Root() + "/incoming");
        m_archive = m_local / "archive.exe";
        WriteSampleFile(m_archive, 64 * 1024 + 3, 3);
    }
    // Returns the component's status code unchanged, so callers can compare it with kFtpOk and
    // read LastError on failure.
    int32_t ConnectAsWriter() {
        return m_ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword);
    }

    CFtpServer m_server;
    TempDir m_local;
    std::string m_archive;
    CCurlFtpComponent m_ftp;
};

// The two remote folders are written with and without a leading slash, and both files land in the
// same `incoming`. A single "logged in" and "session opened" in the log shows the second PutFile
// reused the first login.
TEST_F(FtpComponent, OneLoginServesSeveralFiles) {
    ASSERT_EQ(ConnectAsWriter(), kFtpOk) << m_ftp.LastError();
    const std::string second = m_local / "second.exe";
    WriteSampleFile(second, 10, 9);
    ASSERT_EQ(m_ftp.PutFile(m_archive, "/incoming", "one.exe"), kFtpOk) << m_ftp.LastError();
    ASSERT_EQ(m_ftp.PutFile(second, "incoming", "two.exe"), kFtpOk) << m_ftp.LastError();
    EXPECT_EQ(m_ftp.Disconnect(), kFtpOk);

    EXPECT_EQ(ReadFileBytes(m_server.Root() + "/incoming/one.exe"), ReadFileBytes(m_archive));
    EXPECT_EQ(ReadFileBytes(m_server.Root() + "/incoming/two.exe"), SampleBytes(10, 9));
    std::string log = m_server.Log();
    EXPECT_EQ(CountOf(log, "logged in"), 1) << log;
    EXPECT_EQ(CountOf(log, "session opened"), 1) << log;
}

// After a refused login the component is left unconnected, so the next PutFile reports
// kFtpNotConnected instead of trying to log in again.
TEST_F(FtpComponent, WrongPasswordIsRefusedAtConnect) {
    EXPECT_EQ(m_ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, "wrong"), kFtpLoginDenied);
    EXPECT_FALSE(m_ftp.LastError().empty());
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming", "x.exe"), kFtpNotConnected);
}

// PutFile is refused both before Connect and after Disconnect, and nothing reaches the server
// either way.
TEST_F(FtpComponent, PutFileNeedsAConnection) {
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming", "x.exe"), kFtpNotConnected);
    ASSERT_EQ(ConnectAsWriter(), kFtpOk);
    EXPECT_EQ(m_ftp.Disconnect(), kFtpOk);
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming", "x.exe"), kFtpNotConnected);
    EXPECT_TRUE(FilesIn(m_server.Root() + "/incoming").empty());
}

// A missing remote folder has its own code and message, distinct from a general transfer failure,
// and is not created on the server.
TEST_F(FtpComponent, MissingDirectoryIsToldApart) {
    ASSERT_EQ(ConnectAsWriter(), kFtpOk);
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming/absent", "x.exe"), kFtpNoRemoteDirectory);
    EXPECT_NE(m_ftp.LastError().find("does not exist"), std::string::npos) << m_ftp.LastError();
    EXPECT_FALSE(fs::exists(m_server.Root() + "/incoming/absent"));
    // The connection is still good for the next file.
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming", "x.exe"), kFtpOk) << m_ftp.LastError();
}

// The reader account may log in but the server refuses its store. The empty listing shows that
// neither the temporary nor the final name is left behind.
TEST_F(FtpComponent, RefusedStoreLeavesNoFile) {
    ASSERT_EQ(m_ftp.Connect(m_server.HostField(), CFtpServer::kReaderUser, CFtpServer::kReaderPassword), kFtpOk);
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming", "x.exe"), kFtpTransferFailed);
    EXPECT_TRUE(FilesIn(m_server.Root() + "/incoming").empty());
}

// The folder under the final name survives, and FilesIn ignores folders, so an empty listing means
// the fully stored temporary file was deleted after RNTO failed.
TEST_F(FtpComponent, FailedRenameRemovesTheTemporaryFile) {
    // A folder already holding the final name makes RNTO fail after the
    // whole file has been stored under its temporary name.
    fs::create_directories(m_server.Root() + "/incoming/taken.exe");
    ASSERT_EQ(ConnectAsWriter(), kFtpOk);
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming", "taken.exe"), kFtpRenameFailed);
    EXPECT_TRUE(FilesIn(m_server.Root() + "/incoming").empty()) << m_server.Log();
    EXPECT_TRUE(fs::is_directory(m_server.Root() + "/incoming/taken.exe"));
}

// A missing local file is reported as unreadable and creates nothing on the server.
TEST_F(FtpComponent, UnreadableLocalFile) {
    ASSERT_EQ(ConnectAsWriter(), kFtpOk);
    EXPECT_EQ(m_ftp.PutFile(m_local / "missing.exe", "/incoming", "x.exe"), kFtpLocalFileUnreadable);
    EXPECT_TRUE(FilesIn(m_server.Root() + "/incoming").empty());
}

// Cases cover an empty host, an empty port, port 0, port 65536 beyond the 16-bit range, a port
// with trailing text, two ports, a path, a user part, a space, an unclosed bracket and empty
// brackets. The log shows zero sessions, so every case is rejected before any connection is made.
TEST_F(FtpComponent, UnusableHostFieldsAreRefusedBeforeAnyConnection) {
    for (const std::string host : {"", ":2121", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:21x",
                                   "127.0.0.1:21:22", "127.0.0.1/x", "user@127.0.0.1", "a b", "[::1", "[]:21"}) {
        EXPECT_EQ(m_ftp.Connect(host, CFtpServer::kWriterUser, CFtpServer::kWriterPassword), kFtpBadArgument)
            << host;
    }
    EXPECT_EQ(CountOf(m_server.Log(), "session opened"), 0);
}

// Empty, dot and slash-bearing names, and a CR LF in the name, folder or user, would each
// otherwise put extra text into an FTP command. The untouched `keep.txt` shows no DELE was ever
// sent.
TEST_F(FtpComponent, NamesThatCouldSmuggleCommandsAreRefused) {
    fs::create_directories(m_server.Root() + "/victim");
    WriteSampleFile(m_server.Root() + "/victim/keep.txt", 10);
    ASSERT_EQ(ConnectAsWriter(), kFtpOk);
    for (const std::string name : {"", ".", "..", "sub/x.exe", "x.exe\r\nDELE /victim/keep.txt", "x\n"})
        EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming", name), kFtpBadArgument) << name;
    EXPECT_EQ(m_ftp.PutFile(m_archive, "/incoming\r\nDELE /victim/keep.txt", "x.exe"), kFtpBadArgument);
    EXPECT_EQ(m_ftp.Connect(m_server.HostField(), "writer\r\nDELE /victim/keep.txt", "x"), kFtpBadArgument);
    EXPECT_TRUE(fs::exists(m_server.Root() + "/victim/keep.txt"));
    EXPECT_TRUE(FilesIn(m_server.Root() + "/incoming").empty());
}

// Each thread has its own component and login but uses the same folder and final name. The files
// are 6 << 20 = 6291456 bytes each, which keeps both uploads running at once.
TEST_F(FtpComponent, TwoUploadsOfTheSameNameAtOnceEachUseATemporaryNameOfTheirOwn) {
    // Before, both wrote into "same.exe.part": the file on the server mixed
    // their bytes, or one rename found the other's file gone.
    const std::string first = m_local / "first.exe", second = m_local / "second.exe";
    WriteSampleFile(first, 6 << 20, 11);
    WriteSampleFile(second, 6 << 20, 12);
    // Starts at -1, a value that is not kFtpOk, so a thread that never stored a result fails the
    // check.
    int32_t results[2] = {-1, -1};
    std::string errors[2];
    std::vector<std::thread> uploads;
    for (int i = 0; i < 2; ++i) {
        // Everything is captured by reference except `i`, which is copied, so each thread writes
        // only its own slot. The join below makes those writes visible before they are read.
        uploads.emplace_back([&, i] {
            CCurlFtpComponent ftp;
            results[i] = ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword);
            if (results[i] == kFtpOk) results[i] = ftp.PutFile(i ? second : first, "/incoming", "same.exe");
            errors[i] = ftp.LastError();
        });
    }
    // The final file must equal one whole source, never a mix, and only it may remain in the
    // listing.
    for (auto& t : uploads) t.join();
    EXPECT_EQ(results[0], kFtpOk) << errors[0];
    EXPECT_EQ(results[1], kFtpOk) << errors[1];
    EXPECT_EQ(FilesIn(m_server.Root() + "/incoming"), std::set<std::string>{"same.exe"});
    Bytes stored = ReadFileBytes(m_server.Root() + "/incoming/same.exe");
    EXPECT_TRUE(stored == ReadFileBytes(first) || stored == ReadFileBytes(second));
    // Each stored under "same.exe.<8 hex digits>.part", and not the same one.
    std::regex partial("STOR \\S*/same\\.exe\\.[0-9a-f]{8}\\.part");
    std::string log = m_server.Log();
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), partial); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    EXPECT_EQ(names.size(), 2u) << log;
}

TEST_F(FtpComponent, CancelStopsTheTransferAtOnceAndRemovesTheTemporaryFile) {
    // Large enough that the transfer is still running when the cancel
    // comes: a sparse file, so it costs no disk here.
    const std::string big = m_local / "big.exe";
    { std::ofstream(big, std::ios::binary); }
    // Resizing the empty file gives a sparse file of 4 << 30 = 4294967296 bytes, far more than
    // loopback moves before the cancel.
    fs::resize_file(big, std::uintmax_t(4) << 30);
    std::atomic<bool> cancel{false};
    // The cancel check is installed before Connect. It reads the atomic that the canceller thread
    // sets.
    m_ftp.SetCancelCheck([&] { return cancel.load(); });
    ASSERT_EQ(ConnectAsWriter(), kFtpOk) << m_ftp.LastError();

    using Clock = std::chrono::steady_clock;
    Clock::time_point cancelledAt{};
    // Polls up to 2000 times at 5 ms, about ten seconds, and sets `cancel` once a `.part` file on
    // the server passes 1 << 20 = 1048576 bytes. The error_code overload of file_size keeps a file
    // that vanishes mid-poll from throwing inside the thread.
    std::thread canceller([&] {
        // Once part of the file has arrived under its temporary name.
        for (int i = 0; i < 2000 && !cancel; ++i) {
            for (auto& e : fs::directory_iterator(m_server.Root() + "/incoming")) {
                std::error_code ec;
                if (e.path().extension() == ".part" && fs::file_size(e.path(), ec) > (1u << 20)) {
                    cancelledAt = Clock::now();
                    cancel = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int32_t result = m_ftp.PutFile(big, "/incoming", "big.exe");
    Clock::time_point returnedAt = Clock::now();
    // The join orders the canceller's write of `cancelledAt` before it is read here.
    canceller.join();
    // If the whole file arrived before the threshold was seen, the timing and result checks would
    // mean nothing, so the test stops here.
    ASSERT_TRUE(cancel) << "the transfer ended before it could be cancelled";
    EXPECT_EQ(result, kFtpCancelled) << m_ftp.LastError();
    // Stopping and removing the temporary file (a new login) take well
    // under a second on loopback.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - cancelledAt).count(), 1000);
    EXPECT_TRUE(FilesIn(m_server.Root() + "/incoming").empty()) << m_server.Log();
}

// The zeroed address has port 0, so bind lets the system pick a free port and getsockname reads it
// back. The kernel completes the TCP handshake for the listen backlog without accept, so the
// client connects and then waits for a greeting that never comes.
TEST(FtpComponentWithoutServer, CancelWhileWaitingForASilentServerActsAtOnce) {
    // Listening, so the TCP connection is made, but never sending a greeting:
    // no data moves, and the cancel must still be seen within a fraction of
    // a second.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);

    using Clock = std::chrono::steady_clock;
    // The check turns true 300 ms after start. Connect must return kFtpCancelled no more than 400
    // ms after that moment.
    const Clock::time_point cancelAt = Clock::now() + std::chrono::milliseconds(300);
    CCurlFtpComponent ftp;
    ftp.SetCancelCheck([&] { return Clock::now() >= cancelAt; });
    EXPECT_EQ(ftp.Connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "u", "p"), kFtpCancelled);
    auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelAt).count();
    EXPECT_LT(late, 400);
    ::close(s);
}

// Same silent listener, with no cancel check. With the response timeout set to 1, the wait for the
// greeting ends as kFtpCannotConnect.
TEST(FtpComponentWithoutServer, ServerThatNeverAnswersFailsConnect) {
    // Listening, so the TCP connection is made, but never sending a greeting.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);

    CCurlFtpComponent ftp;
    ftp.SetResponseTimeout(1);
    EXPECT_EQ(ftp.Connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "u", "p"), kFtpCannotConnect);
    ::close(s);
}

}  // namespace
}  // namespace lockvane::test

namespace lockvane::test {
namespace {

// A self-signed certificate for 127.0.0.1 with its key, in one PEM file.
bool MakeCertificate(const std::string& pem) {
    const std::string key = pem + ".key";
    const std::string cert = pem + ".crt";
    ProcessResult made = RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                     "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                     "-keyout", key, "-out", cert});
    if (made.exitCode != 0) return false;
    Bytes both = ReadFileBytes(cert);
    Bytes keyBytes = ReadFileBytes(key);
    both.insert(both.end(), keyBytes.begin(), keyBytes.end());
    WriteFileBytes(pem, both);
    return true;
}

// Here `m_local` is declared before `m_server`, so the server is destroyed before the folder
// holding its PEM file. SetUp skips the test when the openssl tool or the python3 OpenSSL module
// is missing.
class FtpComponentTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/openssl") ||
            RunProcess({"/usr/bin/python3", "-c", "import OpenSSL"}).exitCode != 0)
            GTEST_SKIP() << "needs the openssl and python3-openssl packages";
        m_pem = m_local / "server.pem";
        ASSERT_TRUE(MakeCertificate(m_pem));
        ASSERT_TRUE(m_server.Start(m_pem)) << m_server.Log();
        fs::create_directories(m_server.Root() + "/incoming");
        m_archive = m_local / "archive.exe";
        WriteSampleFile(m_archive, 100 * 1024, 5);
    }

    TempDir m_local;
    CFtpServer m_server;
    std::string m_pem;
    std::string m_archive;
};

// The PEM file holds the self-signed certificate, so using it as the CA file makes the server
// trusted. The upload must then arrive byte for byte over TLS.
TEST_F(FtpComponentTls, UpgradesToTlsWhenTheServerOffersIt) {
    CCurlFtpComponent ftp;
    ftp.SetCertificateAuthorityFile(m_pem);
    ASSERT_EQ(ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword), kFtpOk)
        << ftp.LastError() << "\n" << m_server.Log();
    ASSERT_EQ(ftp.PutFile(m_archive, "/incoming", "secure.exe"), kFtpOk) << ftp.LastError() << "\n" << m_server.Log();
    EXPECT_EQ(ReadFileBytes(m_server.Root() + "/incoming/secure.exe"), ReadFileBytes(m_archive));
}

// No CA file is set and the certificate is unknown, so Connect fails. Zero logins in the log show
// the component did not go on in the clear.
TEST_F(FtpComponentTls, UntrustedCertificateFailsInsteadOfFallingBack) {
    CCurlFtpComponent ftp;
    EXPECT_EQ(ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword),
              kFtpCannotConnect);
    EXPECT_EQ(CountOf(m_server.Log(), "logged in"), 0) << m_server.Log();
}

// ---- a server whose certificate comes from a private CA ----

class ScopedEnv {
public:
    // Saves the variable's current value and unsets it for the object's lifetime. The optional
    // tells an unset variable apart from one set to an empty string. Only the pointer to the name
    // is kept, so the name must outlive the object; the tests pass string literals.
    explicit ScopedEnv(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_old = v;
        ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable if it was unset at construction.
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }
    // An empty value unsets the variable rather than setting it to an empty string.
    void Set(const std::string& value) {
        if (value.empty()) ::unsetenv(m_name);
        else ::setenv(m_name, value.c_str(), 1);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class FtpComponentPrivateCa : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/openssl") ||
            RunProcess({"/usr/bin/python3", "-c", "import OpenSSL"}).exitCode != 0)
            GTEST_SKIP() << "needs the openssl and python3-openssl packages";
        ASSERT_TRUE(m_certificates.Make(m_local.Path()));
        m_archive = m_local / "archive.exe";
        WriteSampleFile(m_archive, 70 * 1024, 8);
    }
    // An empty PEM path starts the server without TLS. `incoming` is created only after the
    // server, and with it its root, exists.
    bool StartServer(bool tls) {
        if (!m_server.Start(tls ? m_certificates.serverPem : "")) return false;
        fs::create_directories(m_server.Root() + "/incoming");
        return true;
    }

    TempDir m_local;
    CTestCertificates m_certificates;
    CFtpServer m_server;
    std::string m_archive;
};

// Whom the component trusts: the entry's CA file first, then what the
// environment names as the curl tool reads it, then the system's
// certificates (which do not know the test's CA).
TEST_F(FtpComponentPrivateCa, TrustComesFromTheEntryOrTheEnvironmentAsCurlReadsIt) {
    ASSERT_TRUE(StartServer(true)) << m_server.Log();
    struct Case {
        const char* what;
        bool entryCa;
        std::string curlCaBundle, sslCertFile;
        int32_t result;
        const char* errorPart;
    };
    // `ca` issued the server certificate. `notTheCa` is a valid CA certificate from a second,
    // unrelated set, which cannot verify it.
    const std::string ca = m_certificates.caPem;
    // Another CA's certificate: valid, but not the issuer.
    fs::create_directories(m_local / "other");
    CTestCertificates other;
    ASSERT_TRUE(other.Make(m_local / "other"));
    const std::string notTheCa = other.caPem;
    const Case cases[] = {
        {"system certificates only", false, "", "", kFtpCannotConnect, "SSL certificate problem"},
        {"entry's CA file", true, "", "", kFtpOk, ""},
        {"CURL_CA_BUNDLE", false, ca, "", kFtpOk, ""},
        {"SSL_CERT_FILE", false, "", ca, kFtpOk, ""},
        {"CURL_CA_BUNDLE before SSL_CERT_FILE", false, notTheCa, ca, kFtpCannotConnect, "SSL certificate problem"},
        {"entry's CA file before the environment", true, notTheCa, notTheCa, kFtpOk, ""},
    };
    // SSL_CERT_DIR stays unset for every case, so only the two variables set per case can add
    // trust. The destructors restore all three when the test ends.
    ScopedEnv bundle("CURL_CA_BUNDLE"), certFile("SSL_CERT_FILE"), certDir("SSL_CERT_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bundle.Set(c.curlCaBundle);
        certFile.Set(c.sslCertFile);
        // A new component per case, so a CA file set in one case does not carry into the next.
        CCurlFtpComponent ftp;
        if (c.entryCa) ftp.SetCertificateAuthorityFile(ca);
        int32_t result = ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword);
        EXPECT_EQ(result, c.result) << ftp.LastError();
        // An empty `errorPart` is found at offset 0, so this check only bites for the failing
        // cases.
        EXPECT_NE(ftp.LastError().find(c.errorPart), std::string::npos) << ftp.LastError();
        if (result == kFtpOk) {
            EXPECT_EQ(ftp.PutFile(m_archive, "/incoming", "secure.exe"), kFtpOk) << ftp.LastError();
            EXPECT_EQ(ReadFileBytes(m_server.Root() + "/incoming/secure.exe"), ReadFileBytes(m_archive));
            // Removing the uploaded file lets the next successful case prove its own upload.
            fs::remove(m_server.Root() + "/incoming/secure.exe");
        }
    }
}

// The server offers no TLS, and with TLS required Connect returns kFtpTlsRefused. No "logged in"
// in the log shows the login did not go through. A second component without the requirement then
// connects to the same server.
TEST_F(FtpComponentPrivateCa, RequiredTlsRefusesAServerWithoutItBeforeThePasswordIsSent) {
    ASSERT_TRUE(StartServer(false)) << m_server.Log();
    CCurlFtpComponent ftp;
    ftp.SetTlsRequired(true);
    ftp.SetCertificateAuthorityFile(m_certificates.caPem);
    EXPECT_EQ(ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword),
              kFtpTlsRefused);
    EXPECT_NE(ftp.LastError().find("does not offer TLS"), std::string::npos) << ftp.LastError();
    EXPECT_EQ(CountOf(m_server.Log(), "logged in"), 0) << m_server.Log();
    // Without the requirement the same server is used in the clear.
    CCurlFtpComponent plain;
    EXPECT_EQ(plain.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword), kFtpOk);
}

// With TLS required, a server that offers TLS under the private CA is accepted and takes the
// upload.
TEST_F(FtpComponentPrivateCa, RequiredTlsWorksWithAServerThatOffersIt) {
    ASSERT_TRUE(StartServer(true)) << m_server.Log();
    CCurlFtpComponent ftp;
    ftp.SetTlsRequired(true);
    ftp.SetCertificateAuthorityFile(m_certificates.caPem);
    ASSERT_EQ(ftp.Connect(m_server.HostField(), CFtpServer::kWriterUser, CFtpServer::kWriterPassword), kFtpOk)
        << ftp.LastError();
    EXPECT_EQ(ftp.PutFile(m_archive, "/incoming", "secure.exe"), kFtpOk) << ftp.LastError();
}

}  // namespace
}  // namespace lockvane::test
