// lockvane-cli under faults, run as a process on real files: a full disk,
// signals and SIGKILL at chosen moments, two runs at once, pipes among the
// inputs, an archive path that names an input, the umask, and names that a
// Linux folder may hold but the archive's naming cannot. Whatever happens,
// an earlier archive or piece set stays byte-identical, nothing appears at
// a final name unless the run succeeded, and no temporaries outlive the
// next run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::ProcessResult;
using test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kPassphrase = "correct horse";
const std::string kCancelledLine = "Encryption: The encryption was cancelled; nothing was written\n";
const std::string kUnstorableText =
    "Unable to encrypt the file: its name holds a '\\' that would make an empty or \"..\" folder name : ";

// The files of `folder` itself (no sub-folders) whose names start with
// `prefix`.
std::vector<std::string> NamesIn(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Everything at a final name in `folder`: the visible files and their bytes.
std::map<std::string, Bytes> FinalFiles(const std::string& folder) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : NamesIn(folder, "")) {
        if (name[0] != '.' && fs::is_regular_file(folder + "/" + name))
            files[name] = test::ReadFileBytes(folder + "/" + name);
    }
    return files;
}

// The run's own temporaries beside the archive: ".lockvane-" and six
// characters (the spill files of large records have a longer name and go
// at once).
std::vector<std::string> RunTemporaries(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : NamesIn(folder, ".lockvane-"))
        if (name.size() == 16) found.push_back(name);
    return found;
}

uint64_t LargestRunTemporary(const std::string& folder) {
    uint64_t largest = 0;
    for (const std::string& name : RunTemporaries(folder)) {
        struct stat st {};
        if (::stat((folder + "/" + name).c_str(), &st) == 0) largest = std::max<uint64_t>(largest, st.st_size);
    }
    return largest;
}

// A file of zeros that takes no room until the archive holds it; stored
// without compression its bytes still go through the cipher one by one.
void WriteSparseFile(const std::string& path, off_t size) {
    fs::create_directories(fs::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

std::string Lines(const std::string& text, const std::string& needle) {
    std::string found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(needle) != std::string::npos) found += line + "\n";
        at = end + 1;
    }
    return found;
}

int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A lockvane-cli started without waiting for it: stopped, signalled and
// waited for by the test. Killed and reaped if the test ends early.
class CRunningCli {
public:
    struct Ended {
        int exitCode = -1;
        int signal = 0;
        double seconds = 0;  // from Wait's call (or the last Signal) to the end
    };

    CRunningCli(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& errPath, rlim_t fileSizeLimit = RLIM_INFINITY)
        : m_errPath(errPath) {
        m_pid = ::fork();
        if (m_pid == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(err, 2);
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            if (fileSizeLimit != RLIM_INFINITY) {
                rlimit limit{fileSizeLimit, fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
    }
    ~CRunningCli() {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    CRunningCli(const CRunningCli&) = delete;
    CRunningCli& operator=(const CRunningCli&) = delete;

    pid_t Pid() const { return m_pid; }

    // Polls `reached` until it holds (then stops the process with SIGSTOP
    // when `stop` is set); false when the process ended first or 20 s went by.
    bool WaitUntil(const std::function<bool()>& reached, bool stop) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            if (reached()) {
                if (stop) ::kill(m_pid, SIGSTOP);
                return true;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                Record(status);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return false;
    }

    void Signal(int signal) {
        m_signalled = Clock::now();
        ::kill(m_pid, signal);
    }

    Ended Wait(int timeoutSeconds = 60) {
        const auto start = m_signalled.value_or(Clock::now());
        const auto until = Clock::now() + std::chrono::seconds(timeoutSeconds);
        while (!m_ended) {
            int status = 0;
            pid_t got = ::waitpid(m_pid, &status, WNOHANG);
            if (got == m_pid) {
                Record(status);
                break;
            }
            if (Clock::now() > until) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                Record(status);
                m_result.exitCode = -2;  // timed out
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (m_result.seconds == 0) m_result.seconds = std::chrono::duration<double>(m_endedAt - start).count();
        return m_result;
    }

    std::string Err() const {
        try {
            Bytes b = test::ReadFileBytes(m_errPath);
            return std::string(b.begin(), b.end());
        } catch (...) {
            return {};
        }
    }

private:
    void Record(int status) {
        m_ended = true;
        m_endedAt = Clock::now();
        if (WIFEXITED(status)) m_result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) m_result.signal = WTERMSIG(status);
    }

    pid_t m_pid = -1;
    std::string m_errPath;
    bool m_ended = false;
    Clock::time_point m_endedAt;
    std::optional<Clock::time_point> m_signalled;
    Ended m_result;
};

class CliFaultTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string out, tmp;

    void SetUp() override {
        out = dir / "out";
        tmp = dir / "tmp";
        fs::create_directories(out);
        fs::create_directories(tmp);
    }

    std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
        extra["LOCKVANE_REGISTRY"] = dir / "registry";
        extra["TMPDIR"] = tmp;
        extra.emplace("LOCKVANE_PASSPHRASE", kPassphrase);
        return extra;
    }

    std::vector<std::string> CliArgs(std::vector<std::string> args) {
        args.insert(args.begin(), {test::BuiltProgram("lockvane-cli"), "encrypt"});
        return args;
    }

    ProcessResult Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        test::ProcessOptions o;
        o.env = Env(std::move(env));
        o.workingDirectory = dir.Path();
        o.timeoutSeconds = 30;
        return test::RunProcess(CliArgs(std::move(args)), o);
    }

    std::unique_ptr<CRunningCli> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                       rlim_t fileSizeLimit = RLIM_INFINITY) {
        static int n = 0;
        return std::make_unique<CRunningCli>(CliArgs(std::move(args)), Env(std::move(env)),
                                             dir / ("err-" + std::to_string(++n) + ".txt"), fileSizeLimit);
    }

    ProcessResult Unseal(const std::string& archive, std::vector<std::string> args) {
        args.insert(args.begin(), archive);
        test::ProcessOptions o;
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        o.timeoutSeconds = 30;
        return test::RunProcess(args, o);
    }

    static uint64_t StubSize() { return fs::file_size(test::BuiltProgram("Unsealer.exe")); }

    // What a run that failed, was cancelled or killed must leave: the
    // earlier final files as they were and nothing new at a final name.
    void ExpectUntouched(const std::map<std::string, Bytes>& before, const std::string& what) {
        std::map<std::string, Bytes> now = FinalFiles(out);
        EXPECT_EQ(now.size(), before.size()) << what;
        for (auto& [name, bytes] : before) {
            auto it = now.find(name);
            ASSERT_NE(it, now.end()) << what << ": " << name << " is gone";
            EXPECT_TRUE(it->second == bytes) << what << ": " << name << " changed";
        }
        for (auto& [name, bytes] : now) EXPECT_TRUE(before.count(name)) << what << ": " << name << " appeared";
    }

    void ExpectNoTemporaries(const std::string& what) {
        EXPECT_EQ(NamesIn(out, ".lockvane-"), std::vector<std::string>{}) << what;
        EXPECT_EQ(NamesIn(tmp, ""), std::vector<std::string>{}) << what;
    }

    // An earlier archive of other files at the default archive path.
    void MakeEarlierArchive() {
        test::WriteSampleFile(dir / "earlier/old.bin", 30000, 99);
        ProcessResult r = Cli({"-d", out, dir / "earlier"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // An earlier split of other files: a few dozen pieces and the merger.
    void MakeEarlierSplit() {
        test::WriteSampleFile(dir / "earlier/old.bin", 300000, 98);
        ProcessResult r = Cli({"-d", out, "--no-compress", "--split-size", "64", "--split-name", "part",
                               dir / "earlier"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(fs::exists(out + "/PieceJoiner.exe"));
        ASSERT_TRUE(fs::exists(out + "/2_part.exe"));
    }

    // The earlier pieces still join, with their own merger, into the
    // earlier archive.
    void ExpectEarlierSplitJoins() {
        fs::remove_all(dir / "joined");
        ProcessResult j = test::RunProcess({out + "/PieceJoiner.exe"});
        ASSERT_EQ(j.exitCode, 0) << j.err;
        ProcessResult t = Unseal(out + "/EncryptionArchive.exe", {"-C", dir / "joined"});
        ASSERT_EQ(t.exitCode, 0) << t.err;
        EXPECT_TRUE(test::ReadFileBytes(dir / "joined/earlier/old.bin") == test::SampleBytes(300000, 98));
    }

    // A later, ordinary run into the same folders clears what a killed run
    // left behind and leaves nothing of its own.
    void ExpectNextRunClearsLeftovers(const std::string& what) {
        test::WriteSampleFile(dir / "next/n.bin", 1000, 5);
        ProcessResult r = Cli({"-d", out, "-o", out + "/next.exe", dir / "next"});
        ASSERT_EQ(r.exitCode, 0) << what << "\n" << r.err;
        ExpectNoTemporaries(what + ", after the next run");
        EXPECT_EQ(Unseal(out + "/next.exe", {"-t"}).exitCode, 0) << what;
        fs::remove(out + "/next.exe");
    }
};

// A full disk while records are written ends the run: nothing replaced,
// nothing left, one message naming the failure. The limit on file size
// makes every write past it fail with EFBIG, as a full disk would with
// ENOSPC, whether records are built inline or by workers.
TEST_F(CliFaultTest, FullDiskEndsTheRunAndReplacesNothing) {
    struct Case {
        const char* what;
        const char* threads;
        bool compress;
        bool format2 = false;
    };
    const Case cases[] = {{"inline, compressed", "1", true},
                          {"workers, stored", "2", false},
                          {"format 2, inline, compressed", "1", true, true},
                          {"format 2, workers, stored", "2", false, true}};
    for (int i = 0; i < 40; ++i)
        test::WriteSampleFile(dir / ("src/f" + std::to_string(i) + ".bin"), 200 << 10, uint32_t(i + 1));
    MakeEarlierArchive();
    const auto before = FinalFiles(out);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-d", out, "--overwrite", dir / "src"};
        if (!c.compress) args.push_back("--no-compress");
        if (c.format2) args.insert(args.end(), {"--format", "2"});
        auto run = Start(args, {{"LOCKVANE_THREADS", c.threads}}, StubSize() + (3 << 20));
        CRunningCli::Ended end = run->Wait();
        const std::string err = run->Err();
        EXPECT_EQ(end.signal, 0) << c.what << ": killed by the file size limit";
        EXPECT_EQ(end.exitCode, 4) << c.what << "\n" << err;
        EXPECT_EQ(CountOf(err, "Unable to write to the archive (File too large) while encrypting : "), 1)
            << c.what << "\n" << err;
        EXPECT_EQ(err.find("Encrypted successfully"), std::string::npos) << c.what;
        ExpectUntouched(before, c.what);
        ExpectNoTemporaries(c.what);
    }
}

// The same on a real, small file system that fills up (a tmpfs mounted
// over the destination; skipped where mounting is not allowed): while the
// stub is copied, while the records are written, and while the pieces are.
TEST_F(CliFaultTest, FullFileSystemKeepsTheEarlierArchiveOrPieces) {
    enum class Stage { Stub, Records, Split };
    struct Case {
        const char* what;
        Stage stage;
        uint64_t size;
    };
    const uint64_t stub = StubSize(), merger = fs::file_size(test::BuiltProgram("Joiner.exe"));
    const Case cases[] = {
        {"stub", Stage::Stub, stub / 2},
        // Room for the earlier archive and the stub, not for the records.
        {"records", Stage::Records, 2 * stub + (3 << 20)},
        // Room for the earlier pieces and the new working archive, not
        // for the new pieces. Each earlier piece of 64 KiB + 1 byte takes
        // a page more than its 64 KiB on the tmpfs, which counts with a
        // large (sanitizer) stub.
        {"split", Stage::Split, 2 * stub + merger + (2 << 20) + (stub / (64 << 10) + 8) * 4096},
    };
    for (int i = 0; i < 40; ++i)
        test::WriteSampleFile(dir / ("src/f" + std::to_string(i) + ".bin"), 200 << 10, uint32_t(i + 1));
    test::WriteSampleFile(dir / "src-small/one.bin", 1 << 20, 77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string size = "size=" + std::to_string(c.size);
        if (::mount("lockvane-test", out.c_str(), "tmpfs", 0, size.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{out};
        if (c.stage == Stage::Split) MakeEarlierSplit();
        if (c.stage == Stage::Records) MakeEarlierArchive();
        const auto before = FinalFiles(out);
        std::vector<std::string> args = {"-d", out, "--overwrite", "--no-compress", dir / "src"};
        if (c.stage == Stage::Split)
            args = {"-d", out, "--overwrite", "--no-compress", "--split-size", "64", "--split-name", "part",
                    dir / "src-small"};
        ProcessResult r = Cli(args);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_EQ(r.err.find("Encrypted successfully"), std::string::npos) << r.err;
        const std::string expected =
            c.stage == Stage::Stub      ? "Encryption: Unable to write the archive : " + out + "/EncryptionArchive.exe"
            : c.stage == Stage::Records ? "Encryption: Unable to write to the archive (No space left on device)"
                                        : "Encryption: Unable to split the archive: cannot write ";
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(No space left on device)"), std::string::npos) << r.err;
        ExpectUntouched(before, c.what);
        ExpectNoTemporaries(c.what);
        if (c.stage == Stage::Split) ExpectEarlierSplitJoins();
    }
}

// Two runs to the same archive path without --overwrite: the one that
// places second finds the file the first placed and keeps it. Paused, the
// order is forced; free-running, either may win, but only one does.
TEST_F(CliFaultTest, TwoRunsToOneArchivePathNeverBothSucceed) {
    WriteSparseFile(dir / "a/big.bin", 24 << 20);
    test::WriteSampleFile(dir / "a/mark.txt", 100, 1);
    test::WriteSampleFile(dir / "b/mark.txt", 100, 2);
    const std::string archive = out + "/EncryptionArchive.exe";

    // A is held with its working archive half-written while B runs through.
    {
        auto a = Start({"-d", out, "--no-compress", dir / "a"});
        ASSERT_TRUE(a->WaitUntil([&] { return LargestRunTemporary(out) > StubSize() + (1 << 20); }, true))
            << a->Err();
        ProcessResult b = Cli({"-d", out, dir / "b"});
        ASSERT_EQ(b.exitCode, 0) << b.err;
        const Bytes placedByB = test::ReadFileBytes(archive);
        a->Signal(SIGCONT);
        CRunningCli::Ended end = a->Wait();
        EXPECT_EQ(end.exitCode, 4) << a->Err();
        EXPECT_NE(a->Err().find("Encryption: A file named " + archive +
                                " appeared while the archive was being made; it was kept"),
                  std::string::npos)
            << a->Err();
        EXPECT_TRUE(test::ReadFileBytes(archive) == placedByB);
        ExpectNoTemporaries("paused");
        fs::remove(archive);
    }

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("free-running round " + std::to_string(round));
        auto ofA = Start({"-d", out, dir / "a", "--no-compress"});
        auto ofB = Start({"-d", out, dir / "b"});
        CRunningCli::Ended ea = ofA->Wait(), eb = ofB->Wait();
        ASSERT_EQ((ea.exitCode == 0) + (eb.exitCode == 0), 1) << ofA->Err() << ofB->Err();
        // The loser either found the archive there at the start (2) or when
        // it came to place its own (4).
        for (auto* loser : {&ea, &eb}) {
            if (loser->exitCode != 0) {
                EXPECT_TRUE(loser->exitCode == 2 || loser->exitCode == 4)
                    << loser->exitCode << " " << loser->signal << "\n" << ofA->Err() << ofB->Err();
            }
        }
        ProcessResult x = Unseal(archive, {"-C", dir / "x"});
        ASSERT_EQ(x.exitCode, 0) << x.err << ofA->Err() << ofB->Err();
        const char* winner = ea.exitCode == 0 ? "a" : "b";
        EXPECT_EQ(test::ReadTree(dir / ("x/" + std::string(winner))), test::ReadTree(dir / winner));
        EXPECT_EQ(NamesIn(dir / "x", ""), std::vector<std::string>{winner});
        ExpectNoTemporaries("free-running");
        fs::remove(archive);
        fs::remove_all(dir / "x");
    }
}

// Ctrl+C or SIGTERM in the middle of the only, large file ends the run at
// once: one line, exit 2, the earlier archive kept, nothing left.
TEST_F(CliFaultTest, CancelInsideTheOnlyLargeFileEndsAtOnce) {
    struct Case {
        const char* what;
        int signal;
        const char* threads;
    };
    const Case cases[] = {{"SIGINT, workers", SIGINT, "2"}, {"SIGTERM, inline", SIGTERM, "1"}};
    WriteSparseFile(dir / "src/large.bin", 300 << 20);
    MakeEarlierArchive();
    const auto before = FinalFiles(out);
    for (const Case& c : cases) {
        auto run = Start({"-d", out, "--overwrite", "--no-compress", dir / "src"}, {{"LOCKVANE_THREADS", c.threads}});
        ASSERT_TRUE(run->WaitUntil([&] { return LargestRunTemporary(out) > StubSize() + (20 << 20); }, false))
            << c.what << "\n" << run->Err();
        run->Signal(c.signal);
        CRunningCli::Ended end = run->Wait();
        EXPECT_EQ(end.exitCode, 2) << c.what;
        EXPECT_LT(end.seconds, 1.0) << c.what;
        EXPECT_EQ(run->Err(), kCancelledLine) << c.what;
        ExpectUntouched(before, c.what);
        ExpectNoTemporaries(c.what);
    }
}

// A named pipe never holds the run up: in a folder it is reported and left
// out (exit 6); listed, the run ends (exit 4) with nothing placed. A file
// that turns into a pipe after the walk saw it is opened without waiting,
// reported and left out.
TEST_F(CliFaultTest, NamedPipesAmongTheInputsNeverHang) {
    test::WriteSampleFile(dir / "src/plain.txt", 500, 3);
    ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "listed-pipe").c_str(), 0644), 0);

    ProcessResult r = Cli({"-d", out, dir / "src"});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_EQ(Lines(r.err, "Unable to open the file"), "Encryption: Unable to open the file : " + (dir / "src/pipe") + "\n");
    EXPECT_EQ(LastLine(r.err), "Encryption: 1 file could not be sealed; see above");
    ProcessResult x = Unseal(out + "/EncryptionArchive.exe", {"-C", dir / "x"});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    EXPECT_EQ(test::ReadTree(dir / "x/src"), (std::map<std::string, Bytes>{{"plain.txt", test::SampleBytes(500, 3)}}));
    fs::remove(out + "/EncryptionArchive.exe");

    r = Cli({"-d", out, dir / "listed-pipe", dir / "src/plain.txt"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("Unable to open the file : " + (dir / "listed-pipe")), std::string::npos) << r.err;
    EXPECT_TRUE(FinalFiles(out).empty());
    ExpectNoTemporaries("listed pipe");

    // Swapped while the workers are busy with the large files before it:
    // the walk saw a regular file, the record's open finds a pipe.
    WriteSparseFile(dir / "swap/a/large1.bin", 40 << 20);
    WriteSparseFile(dir / "swap/a/large2.bin", 40 << 20);
    test::WriteSampleFile(dir / "swap/b/late.txt", 500, 4);
    auto run = Start({"-d", out, "--no-compress", dir / "swap/a", dir / "swap/b"}, {{"LOCKVANE_THREADS", "2"}});
    ASSERT_TRUE(run->WaitUntil([&] { return LargestRunTemporary(out) > StubSize() + (4 << 20); }, true))
        << run->Err();
    ASSERT_EQ(::unlink((dir / "swap/b/late.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "swap/b/late.txt").c_str(), 0644), 0);
    run->Signal(SIGCONT);
    CRunningCli::Ended end = run->Wait(30);
    EXPECT_EQ(end.exitCode, 6) << run->Err();
    EXPECT_NE(run->Err().find("Unable to open the file : " + (dir / "swap/b/late.txt")), std::string::npos)
        << run->Err();
    EXPECT_EQ(Unseal(out + "/EncryptionArchive.exe", {"-t", "-q"}).exitCode, 0);
}

// An archive path inside the folder being sealed: a file of the user's at
// that path is sealed before it is replaced; an earlier archive of ours is
// left out with a notice, so reseals do not nest.
TEST_F(CliFaultTest, ArchivePathInsideTheSealedFolder) {
    test::WriteSampleFile(dir / "src/data.txt", 4000, 7);
    test::WriteSampleFile(dir / "src/sub/other.bin", 3000, 8);
    const auto original = test::ReadTree(dir / "src");

    ProcessResult r = Cli({"-d", out, "-o", dir / "src/data.txt", "--overwrite", dir / "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Lockvane: Encrypted successfully\n");
    ProcessResult x = Unseal(dir / "src/data.txt", {"-C", dir / "x1"});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    EXPECT_EQ(test::ReadTree(dir / "x1/src"), original);

    // data.txt is now our archive: the next reseal to it leaves it out.
    r = Cli({"-d", out, "-o", dir / "src/data.txt", "--overwrite", dir / "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Encryption: The earlier archive is left out, as this one replaces it : " + (dir / "src/data.txt") +
                         "\nLockvane: Encrypted successfully\n");
    x = Unseal(dir / "src/data.txt", {"-C", dir / "x2"});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    auto expected = original;
    expected.erase("data.txt");
    EXPECT_EQ(test::ReadTree(dir / "x2/src"), expected);

    // An earlier archive outside the sealed folders is not among the
    // inputs: replacing it says nothing about leaving it out.
    fs::copy_file(dir / "src/data.txt", dir / "elsewhere.exe");
    r = Cli({"-d", out, "-o", dir / "elsewhere.exe", "--overwrite", dir / "src/sub"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Lockvane: Encrypted successfully\n");
    EXPECT_EQ(NamesIn(dir / "src", ".lockvane-"), std::vector<std::string>{});
}

// What can be known before the first record is known then: a run that
// would seal a large file first ends at once, with nothing written.
TEST_F(CliFaultTest, MistakesAreFoundBeforeAnyWork) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;  // a line of the output
    };
    WriteSparseFile(dir / "big/large.bin", 1LL << 30);
    const std::string big = dir / "big";
    const std::string pieceSizeUnset =
        "Encryption: Unable to split the archive: the piece size is not set (it must be at least 1 KB)\n";
    const Case cases[] = {
        {"piece size 0", {"--split-size", "0", "--split-name", "p"}, {}, pieceSizeUnset},
        {"negative piece size", {"--split-size", "-5", "--split-name", "p"}, {}, pieceSizeUnset},
        {"piece size too large", {"--split-size", "2097152", "--split-name", "p"}, {},
         "Encryption: Unable to split the archive: a piece size of 2097152 KB is too large\n"},
        {"blank piece name", {"--split-size", "10", "--split-name", " "}, {},
         "Encryption: Unable to split the archive: the base name of the pieces is not set\n"},
        {"piece name with a slash", {"--split-size", "10", "--split-name", "a/b"}, {},
         "Encryption: Unable to split the archive: \"a/b\" cannot be used in a file name\n"},
        {"upload without an FTP entry", {"--ftp"}, {},
         "No FTP server is chosen for the upload: choose one in FTP Settings\n"},
        {"a missing item after the large one", {dir / "missing"}, {},
         "Lockvane: " + (dir / "missing") + " is not present and hence unable to encrypt\n"},
        {"passphrase longer than 1 KiB", {}, {{"LOCKVANE_PASSPHRASE", std::string(1025, 'p')}},
         "lockvane-cli: the passphrase is longer than 1024 bytes; nothing was sealed\n"},
        {"endless passphrase file", {"--passphrase-file", "/dev/zero"}, {},
         "lockvane-cli: the passphrase is longer than 1024 bytes; nothing was sealed\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-d", out, "--no-compress", big};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto start = Clock::now();
        ProcessResult r = Cli(args, c.env);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_LT(seconds, 3.0) << c.what << ": the large file was sealed first";
        EXPECT_TRUE(FinalFiles(out).empty()) << c.what;
        ExpectNoTemporaries(c.what);
    }
}

// The archive and the merger get 0777 and the pieces 0666, less the umask.
TEST_F(CliFaultTest, OutputModesFollowTheUmask) {
    struct Case {
        mode_t umask, archive, piece;
    };
    const Case cases[] = {{077, 0700, 0600}, {022, 0755, 0644}, {027, 0750, 0640}};
    test::WriteSampleFile(dir / "src/f.bin", 100000, 1);
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        const std::string split = dir / ("split" + std::to_string(c.umask));
        fs::create_directories(split);
        const mode_t saved = ::umask(c.umask);  // the children inherit it
        ProcessResult a = Cli({"-d", out, "-o", out + "/a.exe", "--overwrite", dir / "src"});
        ProcessResult s = Cli({"-d", split, "--split-size", "40", "--split-name", "p", dir / "src"});
        ::umask(saved);
        ASSERT_EQ(a.exitCode, 0) << a.err;
        ASSERT_EQ(s.exitCode, 0) << s.err;
        EXPECT_EQ(modeOf(out + "/a.exe"), c.archive);
        EXPECT_EQ(modeOf(split + "/PieceJoiner.exe"), c.archive);
        EXPECT_EQ(modeOf(split + "/1_p.exe"), c.piece);
        EXPECT_EQ(modeOf(split + "/2_p.exe"), c.piece);
    }
}

// Every name the sealer writes is one the archive takes: over a table of
// names a Linux folder may hold, each file either comes back out of the
// real archive at the path its name says ('\' becoming a folder) or was
// reported as left out, and the archive tests clean.
TEST_F(CliFaultTest, OddNamesEitherComeBackOrAreReportedLeftOut) {
    struct Case {
        std::string name;       // in the sealed folder "names"
        std::string extracted;  // below "names" in the extraction; empty: left out
    };
    const std::string longName(255, 'L');
    const std::string longPart(200, 'p');
    const std::string deep = longPart + "1/" + longPart + "2/" + longPart + "3/" + longPart + "4/" + longPart +
                             "5/" + longPart + "6/" + longPart + "7/" + longPart + "8/" + longPart + "9/" + longName;
    const Case cases[] = {
        {"trail\\", ""},
        {"a\\\\b", ""},
        {"\\lead", ""},
        {"x\\.\\y", ""},
        {"x\\..\\y", ""},
        {".\\z", ""},
        {"..\\z", ""},
        {"w\\..", ""},
        {"w\\.", ""},
        {"\\", ""},
        {"a\\b", "a/b"},
        {"e\\f\\g\\h.txt", "e/f/g/h.txt"},
        {"...", "..."},
        {"..x", "..x"},
        {".hidden", ".hidden"},
        {"with space .txt", "with space .txt"},
        {" lead and trail ", " lead and trail "},
        {"Ünïcødé größe ✓.txt", "Ünïcødé größe ✓.txt"},
        {"ctl\x01\x1f\x7f\x1b[31m", "ctl\x01\x1f\x7f\x1b[31m"},
        {"new\nline", "new\nline"},
        {"bad utf8 \xff\xfe", "bad utf8 \xff\xfe"},
        {"star*?[x]:|<>\"", "star*?[x]:|<>\""},
        {"-dash", "-dash"},
        {longName, longName},
        {"c:drive", "c:drive"},
        {"real/below.txt", "real/below.txt"},
        {"real\\beside.txt", "real/beside.txt"},
        {deep, deep},
    };
    std::map<std::string, Bytes> expected;
    int leftOut = 0;
    uint32_t seed = 100;
    for (const Case& c : cases) {
        const Bytes content = test::SampleBytes(64 + seed, seed);
        ++seed;
        test::WriteFileBytes(dir / ("names/" + c.name), content);
        if (c.extracted.empty()) {
            ++leftOut;
        } else {
            expected[c.extracted] = content;
        }
    }

    ProcessResult r = Cli({"-d", out, dir / "names"});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    for (const Case& c : cases) {
        const bool reported = r.err.find(kUnstorableText + (dir / ("names/" + c.name)) + "\n") != std::string::npos;
        EXPECT_EQ(reported, c.extracted.empty()) << "name \"" << c.name << "\"\n" << r.err;
    }
    EXPECT_EQ(LastLine(r.err), "Encryption: " + std::to_string(leftOut) + " files could not be sealed; see above");

    const std::string archive = out + "/EncryptionArchive.exe";
    ProcessResult t = Unseal(archive, {"-t", "-q"});
    EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
    ProcessResult x = Unseal(archive, {"-C", dir / "x"});
    EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
    const auto back = test::ReadTree(dir / "x/names");
    for (auto& [name, bytes] : expected) {
        auto it = back.find(name);
        EXPECT_TRUE(it != back.end() && it->second == bytes) << "name \"" << name << "\" did not come back";
    }
    EXPECT_EQ(back.size(), expected.size());
}

// SIGKILL (or a second Ctrl+C) at several moments of a run, and a full
// disk during the split: the earlier archive or piece set stays
// byte-identical, no final name appears, and after the next run no
// temporary of the killed one is left.
TEST_F(CliFaultTest, KilledOrFailedRunsLeaveTheEarlierOutputsWhole) {
    enum class Act { Kill, DoubleInterrupt, Terminate, FailWrites };
    struct Case {
        const char* what;
        bool split;
        std::function<bool(const std::string&)> reached;  // given the destination folder
        Act act;
        bool format2 = false;
    };
    const uint64_t stub = StubSize();
    auto started = [](const std::string& folder) { return !RunTemporaries(folder).empty(); };
    auto inRecords = [stub](const std::string& folder) { return LargestRunTemporary(folder) > stub + (6 << 20); };
    // Pieces are written beside the finished working archive.
    auto inSplit = [](const std::string& folder) { return RunTemporaries(folder).size() >= 3; };
    const Case cases[] = {
        {"killed as the working archive appears", false, started, Act::Kill},
        {"killed among the records", false, inRecords, Act::Kill},
        {"interrupted twice among the records", false, inRecords, Act::DoubleInterrupt},
        {"killed during the split", true, inSplit, Act::Kill},
        {"terminated during the split", true, inSplit, Act::Terminate},
        {"full disk during the split", true, inSplit, Act::FailWrites},
        {"format 2, killed among the records", false, inRecords, Act::Kill, true},
        {"format 2, terminated during the split", true, inSplit, Act::Terminate, true},
    };
    WriteSparseFile(dir / "src/large.bin", 24 << 20);
    test::WriteSampleFile(dir / "src/small.bin", 5000, 3);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::create_directories(out);
        if (c.split) {
            MakeEarlierSplit();
        } else {
            MakeEarlierArchive();
        }
        const auto before = FinalFiles(out);
        std::vector<std::string> args = {"-d", out, "--overwrite", "--no-compress", dir / "src"};
        if (c.split) args.insert(args.end(), {"--split-size", "16", "--split-name", "part"});
        if (c.format2) args.insert(args.end(), {"--format", "2"});
        auto run = Start(args);
        ASSERT_TRUE(run->WaitUntil([&] { return c.reached(out); }, true)) << run->Err();
        switch (c.act) {
            case Act::Kill: run->Signal(SIGKILL); break;
            case Act::DoubleInterrupt:
                // Signals sent to a stopped process merge into one.
                run->Signal(SIGCONT);
                run->Signal(SIGINT);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                run->Signal(SIGINT);
                break;
            case Act::Terminate:
                run->Signal(SIGTERM);
                run->Signal(SIGCONT);
                break;
            case Act::FailWrites: {
                // Past the small file that takes the run's messages, short
                // of one piece.
                rlimit limit{4096, 4096};
                ASSERT_EQ(::prlimit(run->Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
                run->Signal(SIGCONT);
                break;
            }
        }
        CRunningCli::Ended end = run->Wait();
        switch (c.act) {
            case Act::Kill: EXPECT_EQ(end.signal, SIGKILL); break;
            case Act::DoubleInterrupt:
                // Ended by the second, unless the first had already ended
                // the run as cancelled.
                EXPECT_TRUE(end.signal == SIGINT || (end.exitCode == 2 && run->Err() == kCancelledLine))
                    << end.exitCode << " " << end.signal << " " << run->Err();
                break;
            case Act::Terminate:
                EXPECT_EQ(end.exitCode, 2);
                EXPECT_EQ(run->Err(), kCancelledLine);
                break;
            case Act::FailWrites:
                EXPECT_EQ(end.exitCode, 4);
                EXPECT_NE(run->Err().find("Encryption: Unable to split the archive: cannot write "), std::string::npos)
                    << run->Err();
                break;
        }
        ExpectUntouched(before, c.what);
        if (c.act == Act::Terminate || c.act == Act::FailWrites) ExpectNoTemporaries(c.what);
        if (c.act == Act::Kill) {
            EXPECT_FALSE(RunTemporaries(out).empty()) << "nothing for the next run to clear";
        }
        ExpectNextRunClearsLeftovers(c.what);
        if (c.split) ExpectEarlierSplitJoins();
    }
}

}  // namespace
}  // namespace lockvane
