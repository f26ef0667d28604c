// A real FTP server (pyftpdlib, tests/support/ftp_server.py) on a free
// loopback port, serving a fresh temporary folder, for tests of the upload
// through the component, the command line and the window.
//
//   CFtpServer server;
//   ASSERT_TRUE(server.Start()) << server.Log();
//   ... upload to server.HostField() as CFtpServer::kWriterUser ...
//   ReadFileBytes(server.Root() + "/incoming/EncryptionArchive.exe");
//
// Users (both see Root() as "/"):
//   kWriterUser / kWriterPassword: may list, read, create, rename and delete;
//   kReaderUser / kReaderPassword: may only list and read ("elr").
// The server is killed when the object goes; it also stops by itself when
// the test program dies, as its standard input then closes.
#pragma once

#include <string>
#include <sys/types.h>

#include "TestSupport.h"

namespace lockvane::test {

class CFtpServer {
public:
    static constexpr const char* kWriterUser = "writer";
    static constexpr const char* kWriterPassword = "writer-secret";
    static constexpr const char* kReaderUser = "reader";
    static constexpr const char* kReaderPassword = "reader-secret";

    CFtpServer();
    ~CFtpServer();
    CFtpServer(const CFtpServer&) = delete;
    CFtpServer& operator=(const CFtpServer&) = delete;

    // Starts the server and waits until it accepts connections; false when
    // it could not be started (Log() may tell why). With a PEM file holding
    // a certificate and its key, the server requires TLS (AUTH TLS, and
    // PROT P for transfers) and refuses clients that stay in the clear.
    [[nodiscard]] bool Start(const std::string& tlsCertificatePem = "");
    // Kills the server (the destructor does this too).
    void Stop();

    int Port() const { return m_nPort; }
    // The folder the server serves; create remote directories here.
    const std::string& Root() const { return m_strRoot; }
    // "127.0.0.1:<port>", as an FTP entry's host field holds it.
    std::string HostField() const;
    // What the server has logged so far (one line per command).
    std::string Log() const;

private:
    TempDir m_dir;
    std::string m_strRoot;
    std::string m_strLogPath;
    pid_t m_pid = -1;
    int m_nStdinFd = -1;
    int m_nPort = 0;
};

}  // namespace lockvane::test
