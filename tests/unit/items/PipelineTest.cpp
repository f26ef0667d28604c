// Records built on worker threads against the one-file-at-a-time run
// (LOCKVANE_THREADS=1) over the same large tree: the same archive bytes,
// the same messages in the same order, the same progress reports, and the
// same stopping points on a failed listed file, a missing entry or a cancel.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "platform/ThreadStart.h"
#include "archive/ItemProcessing.h"
#include "archive/RecordPipeline.h"
#include "components/BuiltInComponents.h"
#include "platform/ComponentRegistry.h"
#include "platform/FileUtil.h"
#include "platform/WorkingFolder.h"

namespace lockvane {
namespace {
namespace fs = std::filesystem;
using test::Bytes;

constexpr const char* kPassphrase = "pipeline passphrase";
constexpr const char* kStub = "STUB";

// Logs the report at the end of each file and cancels once `stopAfter`
// files have been reported. A large file may also be reported while it is
// written, with the files count unchanged; those reports are checked to lie
// between the files around them and counted apart.
class CCancellingProgress : public CProgressObserver {
public:
    explicit CCancellingProgress(uint64_t stopAfter) : m_nStopAfter(stopAfter) {}
    void ReportProgress(const JobProgress& p) override {
        if (!log.empty() && p.filesDone == m_nLastFiles) {
            EXPECT_GE(p.bytesDone, m_nLastBytes);
            EXPECT_LE(p.bytesDone, p.bytesTotal);
            m_nLastBytes = p.bytesDone;
            ++midFile;
            return;
        }
        EXPECT_GE(p.bytesDone, m_nLastBytes);
        m_nLastFiles = p.filesDone;
        m_nLastBytes = p.bytesDone;
        m_nDone = p.filesDone;
        m_bReported = true;
        log.push_back(std::to_string(p.filesDone) + "/" + std::to_string(p.filesTotal) + " " +
                      std::to_string(p.bytesDone) + " " + p.currentName);
    }
    // Asked from the workers too: answered from atomics only.
    bool IsCancelRequested() override { return m_bReported.load() && m_nDone.load() >= m_nStopAfter; }
    std::vector<std::string> log;
    int midFile = 0;

private:
    uint64_t m_nStopAfter;
    uint64_t m_nLastFiles = 0;
    uint64_t m_nLastBytes = 0;
    std::atomic<uint64_t> m_nDone{0};
    std::atomic<bool> m_bReported{false};
};

struct RunResult {
    ItemsOutcome result = ItemsOutcome::Failed;
    uint32_t count = 0;
    std::vector<test::RecordedMessage> messages;
    Bytes archive;
    std::vector<std::string> progress;
    int midFileReports = 0;
};

RunResult RunItems(const char* threads, const std::vector<std::string>& items, bool compress,
              uint64_t cancelAfter = UINT64_MAX, bool withProgress = false, const std::string& workingFolder = {}) {
    test::TempDir work;
    std::string archive = work / "work.exe";
    test::WriteFileText(archive, kStub);
    ::setenv("LOCKVANE_THREADS", threads, 1);
    test::CRecordingHost host;
    CCancellingProgress progress(cancelAfter);
    RunResult r;
    ItemsRequest request;
    request.passphrase = kPassphrase;
    request.items = items;
    request.compress = compress;
    request.archivePath = archive;
    request.workingFolder = workingFolder;
    r.result = EncryptListedItems(host, request, withProgress ? &progress : nullptr).outcome;
    ::unsetenv("LOCKVANE_THREADS");
    r.count = g_recordCount;
    r.messages = host.messages;
    r.archive = test::ReadFileBytes(archive);
    r.progress = progress.log;
    r.midFileReports = progress.midFile;
    // Nothing of the run stays beside the archive (no spill or staging files).
    EXPECT_EQ(test::ReadTree(work.Path()).size(), 1u);
    return r;
}

void ExpectSame(const RunResult& one, const RunResult& many) {
    EXPECT_EQ(one.result, many.result);
    EXPECT_EQ(one.count, many.count);
    EXPECT_EQ(one.messages, many.messages);
    EXPECT_EQ(one.progress, many.progress);
    ASSERT_EQ(one.archive.size(), many.archive.size());
    EXPECT_TRUE(one.archive == many.archive) << "archives differ";
}

// Many small files of three kinds (text, random, empty) with names that
// repeat in different folders, a few files larger than one record may keep
// in memory, and entries that fail inside the walk: a pipe, a dangling link.
void MakeTree(const std::string& root) {
    for (int i = 0; i < 600; ++i) {
        std::string folder = root + "/d" + std::to_string(i % 7) + (i % 3 ? "/sub" : "");
        std::string name = folder + "/f" + std::to_string(i % 40) + ".dat";
        if (i % 3 == 0) {
            std::string text;
            while (text.size() < std::size_t(100 + i * 37 % 20000)) text += "line " + std::to_string(i) + " of text\n";
            test::WriteFileText(name, text);
        } else if (i % 3 == 1) {
            test::WriteSampleFile(name, std::size_t(i * 131 % 20480), uint32_t(i));
        } else {
            test::WriteSampleFile(name, 0, 1);
        }
    }
    const std::size_t big = kRecordMemoryMax + 12345;
    test::WriteSampleFile(root + "/d1/big-random.bin", big, 7);
    std::string text;
    while (text.size() < big) text += "a larger file of text that compresses well " + std::to_string(text.size()) + "\n";
    test::WriteFileText(root + "/d5/sub/big-text.log", text);
    ASSERT_EQ(::mkfifo((root + "/d2/a-pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/d3/dangling").c_str()), 0);
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterBuiltInComponents();
        MakeTree(dir / "Tree");
        test::WriteSampleFile(dir / "listed.bin", 70000, 3);
        test::WriteFileText(dir / "listed.txt", "a listed file\n");
        ASSERT_EQ(::mkfifo((dir / "listed-pipe").c_str(), 0600), 0);
    }
    void TearDown() override { RegisterBuiltInComponents(); }
    test::TempDir dir;
};

TEST_F(PipelineTest, LargeTreeGivesTheSameArchiveMessagesAndProgress) {
    const std::vector<std::string> items = {dir / "listed.bin", dir / "Tree", dir / "listed.txt"};
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        RunResult one = RunItems("1", items, compress, UINT64_MAX, true);
        EXPECT_EQ(one.result, ItemsOutcome::Succeeded);
        EXPECT_EQ(one.count, test::ReadTree(dir / "Tree").size() + 2);
        EXPECT_GT(one.count, 400u);
        ASSERT_EQ(one.messages.size(), 2u);  // the pipe and the dangling link, in walk order
        for (const char* threads : {"2", "5"}) {
            SCOPED_TRACE(threads);
            ExpectSame(one, RunItems(threads, items, compress, UINT64_MAX, true));
        }
    }
}

TEST_F(PipelineTest, StoppingPointsAreThoseOfOneFileAtATime) {
    struct Case {
        const char* what;
        std::vector<std::string> items;
        ItemsOutcome result;
    };
    const Case cases[] = {
        // Files built ahead of the failed listed pipe are dropped unsaid.
        {"failed listed file", {dir / "Tree", dir / "listed-pipe", dir / "listed.bin"}, ItemsOutcome::Failed},
        {"missing entry", {dir / "listed.bin", dir / "Tree", dir / "gone", dir / "listed.txt"}, ItemsOutcome::Failed},
        {"listed file first fails", {dir / "listed-pipe", dir / "Tree"}, ItemsOutcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult one = RunItems("1", c.items, true);
        EXPECT_EQ(one.result, c.result);
        ASSERT_FALSE(one.messages.empty());
        ExpectSame(one, RunItems("3", c.items, true));
    }
}

TEST_F(PipelineTest, CancelStopsAtTheSameFile) {
    const std::vector<std::string> items = {dir / "Tree", dir / "listed.bin"};
    for (uint64_t after : {0u, 1u, 250u, 480u}) {
        SCOPED_TRACE(after);
        RunResult one = RunItems("1", items, false, after, true);
        EXPECT_EQ(one.result, ItemsOutcome::Cancelled);
        ExpectSame(one, RunItems("2", items, false, after, true));
    }
}

// A component that only knows the file interface: the default CompressInto
// stages links in the working folder, under names that must not collide
// when workers compress files of the same bare name at once.
TEST_F(PipelineTest, FileBasedComponentGivesTheSameArchive) {
    struct Reversing : CCompressionComponent {
        int32_t Compress(const std::string& path) override {
            if (path.find("f13.dat") != std::string::npos) return 0;
            Bytes b = test::ReadFileBytes(path);
            std::reverse(b.begin(), b.end());
            test::WriteFileBytes(path + ".cmp", b);
            return 1;
        }
    };
    RegisterComponent(kCompressionProgId, [] { return std::make_unique<Reversing>(); });
    test::TempDir stage;
    const std::vector<std::string> items = {dir / "Tree"};
    RunResult one = RunItems("1", items, true, UINT64_MAX, false, stage.Path());
    EXPECT_EQ(one.result, ItemsOutcome::Succeeded);
    EXPECT_GT(one.messages.size(), 2u);  // "Unable to compress" for every f13.dat
    ExpectSame(one, RunItems("4", items, true, UINT64_MAX, false, stage.Path()));
    EXPECT_TRUE(test::ReadTree(stage.Path()).empty());
}

// A machine out of threads: workers that cannot be started (all, or all
// but one) and a read-ahead thread that cannot be started leave the work to
// the threads there are, with the same archive, messages and progress.
TEST_F(PipelineTest, ThreadsThatCannotStartGiveTheSameArchive) {
    test::WriteSampleFile(dir / "large.bin", 10u << 20, 13);
    const std::vector<std::string> items = {dir / "listed.txt", dir / "Tree", dir / "large.bin"};
    RunResult one = RunItems("1", items, false, UINT64_MAX, true);
    EXPECT_EQ(one.result, ItemsOutcome::Succeeded);
    for (int failing : {1, 3, 1000}) {
        SCOPED_TRACE(failing);
        FailNextThreadStarts(failing);
        RunResult few = RunItems("4", items, false, UINT64_MAX, true);
        FailNextThreadStarts(0);
        // Mid-file reports depend on streaming, which only workers do.
        few.midFileReports = one.midFileReports;
        ExpectSame(one, few);
    }
}

// A file still being encrypted when its turn comes is written to the
// archive piece by piece as it is built: the bytes are those of the
// one-file-at-a-time run, and the progress moves during the file.
TEST_F(PipelineTest, LargeFileIsWrittenWhileItIsBuiltWithProgress) {
    const std::size_t size = 10u << 20;
    test::WriteSampleFile(dir / "large.bin", size, 11);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        const std::vector<std::string> items = {dir / "listed.txt", dir / "large.bin", dir / "listed.bin"};
        RunResult one = RunItems("1", items, compress, UINT64_MAX, true);
        EXPECT_EQ(one.result, ItemsOutcome::Succeeded);
        EXPECT_EQ(one.midFileReports, 0);
        RunResult many = RunItems("2", items, compress, UINT64_MAX, true);
        ExpectSame(one, many);
        EXPECT_GE(many.midFileReports, 1);
    }
}

// The archive fails to grow part-way through a large file (as on a full
// disk): whether the record was being written as it was built or copied
// once finished, the same message names the file, the record is cut away,
// and the run stops there because the file was listed.
TEST_F(PipelineTest, ArchiveWriteFailureDuringALargeFile) {
    const std::size_t size = 10u << 20;
    test::WriteSampleFile(dir / "large.bin", size, 12);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const std::vector<std::string> items = {dir / "listed.bin", dir / "large.bin", dir / "listed.txt"};
    for (rlim_t limit : {rlim_t(5u << 20), rlim_t(size)}) {
        SCOPED_TRACE(limit);
        struct rlimit small = old;
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        RunResult one = RunItems("1", items, false);
        RunResult many = RunItems("2", items, false);
        ::setrlimit(RLIMIT_FSIZE, &old);
        // A full disk is not a file to skip: the run ends there.
        EXPECT_EQ(one.result, ItemsOutcome::OutputFailed);
        EXPECT_EQ(one.count, 1u);
        ASSERT_EQ(one.messages.size(), 1u);
        EXPECT_NE(one.messages[0].text.find("while encrypting : " + std::string(dir / "large.bin")), std::string::npos)
            << one.messages[0].text;
        ExpectSame(one, many);
    }
}

}  // namespace
}  // namespace lockvane
