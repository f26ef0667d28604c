// Starting and stopping the loopback FTP server of the tests.
#include "FtpServer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the server inherits the test program's environment.
extern char** environ;

namespace lockvane::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartSeconds = 30;

// Sets the descriptor to -1 so a second call does nothing.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads the first line the server prints (its port), waiting at most
// kStartSeconds; "" when it ends or stays silent.
std::string ReadFirstLine(int fd) {
    // Reads one byte at a time so nothing past the newline is taken from the pipe. The time left
    // comes from the monotonic clock, so a retry after EINTR does not restart the 30 s; after 12.5
    // s, leftMs is 17500.
    std::string line;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        long leftMs = kStartSeconds * 1000L - elapsedMs;
        if (leftMs <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, int(leftMs));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

// Makes the served root folder under m_dir at once; the log sits beside it.
CFtpServer::CFtpServer() : m_strRoot(m_dir / "root"), m_strLogPath(m_dir / "server.log") {
    std::filesystem::create_directories(m_strRoot);
}

CFtpServer::~CFtpServer() { Stop(); }

// Any earlier server is stopped first, so Start can be called again.
bool CFtpServer::Start(const std::string& tlsCertificatePem) {
    Stop();
    int toServer[2];
    int fromServer[2];
    if (::pipe2(toServer, O_CLOEXEC) != 0) return false;
    if (::pipe2(fromServer, O_CLOEXEC) != 0) {
        ::close(toServer[0]);
        ::close(toServer[1]);
        return false;
    }

    const std::string script = std::string(LOCKVANE_SOURCE_DIR) + "/tests/support/ftp_server.py";
    std::vector<std::string> args = {kPython, script, "--root", m_strRoot};
    if (!tlsCertificatePem.empty()) {
        args.push_back("--tls-cert");
        args.push_back(tlsCertificatePem);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The pipes are close-on-exec so no other child of the test program
    // inherits them; dup2 makes the server's copies survive its exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toServer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
    // The server's stderr goes to the log, emptied at each start, for Log() to return.
    posix_spawn_file_actions_addopen(&actions, 2, m_strLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toServer[0]);
    ::close(fromServer[1]);
    if (spawned != 0) {
        ::close(toServer[1]);
        ::close(fromServer[0]);
        return false;
    }
    m_pid = pid;
    // The write end of the server's stdin is kept open until Stop closes it.
    m_nStdinFd = toServer[1];

    std::string line = ReadFirstLine(fromServer[0]);
    ::close(fromServer[0]);
    char* end = nullptr;
    long port = std::strtol(line.c_str(), &end, 10);
    // The whole line must be a port in 1..65535: "2121" passes, "2121x" or "" fail and the server
    // is stopped.
    if (line.empty() || *end != '\0' || port <= 0 || port > 65535) {
        Stop();
        return false;
    }
    m_nPort = int(port);
    return true;
}

void CFtpServer::Stop() {
    // After SIGKILL, waitpid reaps the child, retrying on EINTR, so no zombie stays.
    CloseFd(m_nStdinFd);
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
    m_nPort = 0;
}

// A host:port string for the loopback server.
std::string CFtpServer::HostField() const { return "127.0.0.1:" + std::to_string(m_nPort); }

std::string CFtpServer::Log() const {
    std::ifstream in(m_strLogPath);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace lockvane::test
