// Shared test fixtures.
#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace lockvane::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lockvane-test.XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    ::chmod(m_path.c_str(), 0700);
    fs::remove_all(m_path, ec);
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFileText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, Bytes(text.begin(), text.end()));
}

Bytes SampleBytes(std::size_t size, uint32_t seed) {
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x);
    }
    return b;
}

void WriteSampleFile(const std::string& path, std::size_t size, uint32_t seed) {
    WriteFileBytes(path, SampleBytes(size, seed));
}

std::map<std::string, Bytes> ReadTree(const std::string& root) {
    std::map<std::string, Bytes> tree;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = ReadFileBytes(e.path().string());
    }
    return tree;
}

namespace {
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
}  // namespace

namespace {

// The command line as a failure message shows it.
std::string CommandText(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + (a.find(' ') == std::string::npos ? a : "'" + a + "'");
    return text;
}

double SecondsSince(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2];
    if (::pipe(outPipe) || ::pipe(errPipe) || ::pipe(inPipe)) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Nothing else of ours goes along: a program that leaves helpers
        // running (Wine starts its services from the first program of a
        // session) must not keep the test runner's own pipes open.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3, last = int(::sysconf(_SC_OPEN_MAX)); fd < last && fd < 65536; ++fd) ::close(fd);
        if (!options.stdinText) {
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::close(devnull);
        }
        for (auto& name : options.unsetEnv) ::unsetenv(name.c_str());
        for (auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);
    std::string input = options.stdinText.value_or("");
    std::size_t written = 0;
    if (!options.stdinText || input.empty()) {
        ::close(inPipe[1]);
        inPipe[1] = -1;
    } else {
        SetNonBlocking(inPipe[1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ProcessResult result;
    bool outOpen = true, errOpen = true;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // The program has ended once waitpid says so; its output is in the
    // pipes by then. Processes it left behind may hold the pipes open for
    // long (Wine's services do, for as long as its session lasts), so the
    // pipes get a short while more to reach their end, not forever.
    int status = 0;
    bool ended = false;
    timespec endedAt{};
    bool timedOut = false;
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
        if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
        ::poll(fds, nfds_t(n), 100);
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inPipe[1]) {
                ssize_t w = ::write(inPipe[1], input.data() + written, input.size() - written);
                if (w > 0) written += std::size_t(w);
                if (w < 0 || written == input.size()) {
                    ::close(inPipe[1]);
                    inPipe[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                if (fds[i].fd == outPipe[0]) outOpen = false; else errOpen = false;
            } else {
                (fds[i].fd == outPipe[0] ? result.out : result.err).append(buf, std::size_t(r));
            }
        }
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            ::clock_gettime(CLOCK_MONOTONIC, &endedAt);
        }
        if (ended && SecondsSince(endedAt) > 2) {
            // Whatever is still buffered, then no more waiting.
            for (int fd : {outPipe[0], errPipe[0]}) {
                SetNonBlocking(fd);
                char buf[65536];
                ssize_t r;
                while ((r = ::read(fd, buf, sizeof buf)) > 0) (fd == outPipe[0] ? result.out : result.err).append(buf, std::size_t(r));
            }
            break;
        }
        if (!ended && SecondsSince(start) > options.timeoutSeconds) {
            ::kill(-pid, SIGKILL);
            timedOut = true;
            break;
        }
    }
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // (A program may close its output and go on.)
    while (!ended && !timedOut) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
        } else if (SecondsSince(start) > options.timeoutSeconds) {
            ::kill(-pid, SIGKILL);
            timedOut = true;
        } else {
            ::usleep(20000);
        }
    }
    if (!ended) ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // One stuck program fails its own test, saying which, and fast.
    if (timedOut)
        ADD_FAILURE() << "killed after " << options.timeoutSeconds << " s without ending: " << CommandText(argv);
    return result;
}

std::string BuiltProgram(const std::string& name) { return std::string(LOCKVANE_BIN_DIR) + "/" + name; }

namespace {

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// `command` as execv needs it: a path as given, a bare name looked up in PATH.
std::string FindCommand(const std::string& command) {
    if (command.find('/') != std::string::npos) return ::access(command.c_str(), X_OK) == 0 ? command : "";
    std::string path = EnvText("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + command;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// The runner's command line as configured, before it is looked up.
std::string RunnerText() {
    std::string text = EnvText("LOCKVANE_TEST_RUNNER");
    if (!text.empty()) return text;
    if (!EnvText("LOCKVANE_TEST_OPEN").empty()) return std::string(LOCKVANE_BIN_DIR) + "/lockvane-cli open";
    const std::string system = RecipientSystem();
    if (system == "linux-aarch64") return "qemu-aarch64-static";
    if (system == "windows-x86_64") return "wine";
    return "";
}

// Skips every test of the program when the system it is told to test cannot
// be run here, so a machine without QEMU or the foreign build says why
// rather than failing each case.
class RecipientEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string system = RecipientSystem();
        if (system.empty()) return;
        std::string reason;
        for (const char* program : {"Unsealer.exe", "Joiner.exe"})
            if (reason.empty() && ::access(RecipientProgram(program).c_str(), R_OK) != 0)
                reason = system + "'s " + program + " is not built (" + RecipientProgram(program) +
                         "): its cross compiler or libraries are missing";
        if (reason.empty() && RecipientRunner().empty())
            reason = "cannot run " + system + "'s programs here: " + RunnerText() + " is not installed";
        if (reason.empty()) {
            // Wine: a private prefix in the build folder (its session is
            // started once per ctest run by the wine_prefix fixture,
            // tests/support/wine_prefix.sh), no offer to install Mono or
            // Gecko, and no debug chatter on standard error.
            if (system == "windows-x86_64") {
                ::setenv("WINEPREFIX", (std::string(LOCKVANE_BIN_DIR) + "/../wine-prefix").c_str(), 0);
                ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 0);
                ::setenv("WINEDEBUG", "-all", 0);
            }
            return;
        }
        // A skip in the global set-up marks no test as skipped in
        // GoogleTest's own lines; this one is what ctest looks for.
        std::printf("[  SKIPPED ] every test: %s\n", reason.c_str());
        GTEST_SKIP() << reason;
    }
};

[[maybe_unused]] const auto* const kRecipientEnvironment =
    ::testing::AddGlobalTestEnvironment(new RecipientEnvironment);

}  // namespace

std::string RecipientSystem() {
    // LOCKVANE_TEST_OPEN names the system whose stub the archives carry when
    // they are opened by lockvane-cli ("native": this system's).
    std::string open = EnvText("LOCKVANE_TEST_OPEN");
    if (!open.empty()) return open == "native" ? std::string() : open;
    return EnvText("LOCKVANE_TEST_RECIPIENT");
}

std::string RecipientProgram(const std::string& name) {
    std::string system = RecipientSystem();
    return BuiltProgram(system.empty() ? name : system + "/" + name);
}

std::vector<std::string> RecipientRunner() {
    std::vector<std::string> words;
    const std::string text = RunnerText();
    std::size_t start = 0;
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        std::size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end;
    }
    if (!words.empty()) {
        words[0] = FindCommand(words[0]);
        if (words[0].empty()) return {};
    }
    return words;
}

bool RecipientRunnerOpens() {
    const std::vector<std::string> words = RecipientRunner();
    return words.size() >= 2 && words.back() == "open" &&
           fs::path(words.front()).filename() == "lockvane-cli";
}

bool WindowsStubRuns() { return RecipientSystem() == "windows-x86_64" && !RecipientRunnerOpens(); }

ProcessResult RunRecipient(const std::vector<std::string>& argv, const ProcessOptions& options) {
    std::vector<std::string> full = RecipientRunner();
    full.insert(full.end(), argv.begin(), argv.end());
    return RunProcess(full, options);
}

}  // namespace lockvane::test
