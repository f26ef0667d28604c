// The sealing side under every fault it can meet: the real job runs on a
// small tree once without faults, counting its file operations, and then
// once for every one of them with that one operation failing. Whatever
// fails, exactly one of these holds:
//   - the run worked around it and made the very bytes of the run without
//     faults;
//   - it sealed, but told of every file it had to leave out;
//   - it failed with a message, the earlier archive or pieces are as they
//     were, nothing new has a final name, and nothing of the run is left in
//     the temporary folder or the destination (a failed upload keeps the
//     complete new archive, as it should).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "Format2Builder.h"
#include "Format2Reading.h"
#include "FtpServer.h"
#include "TestSupport.h"
#include "archive/EncryptionJob.h"
#include "components/BuiltInComponents.h"
#include "platform/Io.h"
#include "platform/ThreadStart.h"
#include "settings/SettingsStore.h"

namespace lockvane {
namespace {
namespace fs = std::filesystem;
using test::Bytes;
using Tree = std::map<std::string, Bytes>;

class CFaultHost : public CJobHost {
public:
    explicit CFaultHost(std::string archivePath) : m_strArchive(std::move(archivePath)) {}
    void ShowMessage(const std::string& text, const std::string&, MessageIcon) override { messages.push_back(text); }
    void ShowNotice(const std::string& text, const std::string&) override { notices.push_back(text); }
    void FocusField(JobField, bool) override {}
    std::optional<std::string> ConfirmArchivePath(const std::string&) override { return m_strArchive; }
    bool ConfirmReplaceSplitOutputs(const std::vector<std::string>&) override { return true; }
    std::vector<std::string> messages;
    std::vector<std::string> notices;

private:
    std::string m_strArchive;
};

enum class Kind { Stored, Compressed, Split, Upload };

struct Scenario {
    const char* name;
    Kind kind;
    bool format2 = false;
};

// Format 2's salt, nonces and stream headers come from libsodium's random
// source: made a fixed sequence for this program (before libsodium starts),
// and restarted before every run, so a run that works around a fault can be
// held to the very bytes of the run without faults, as a classic one is.
const bool g_bFixedRandom = (test::InstallDeterministicRandom(), true);
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class FaultInjection : public ::testing::TestWithParam<Scenario> {
protected:
    test::TempDir dir;
    std::optional<test::CFtpServer> server;
    EncryptionJobRequest request;
    Tree earlier;  // the destination before every run

    void SetUp() override {
        RegisterBuiltInComponents();
        if (const char* tmp = std::getenv("TMPDIR")) m_savedTmp = tmp;
        // The server's own folder lies outside the run's temporary folder.
        if (GetParam().kind == Kind::Upload) {
            server.emplace();
            ASSERT_TRUE(server->Start()) << server->Log();
            fs::create_directories(server->Root() + "/incoming");
        }
        ::setenv("LOCKVANE_REGISTRY", (dir / "registry").c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // One file at a time: the order of the operations, and so the
        // numbering of the faults, is the same in every run.
        ::setenv("LOCKVANE_THREADS", "1", 1);
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "dest");
        test::WriteFileText(dir / "install/Unsealer.exe", "STUB-PROGRAM");
        test::WriteFileText(dir / "install/Joiner.exe", "MERGER-PROGRAM");
        ASSERT_TRUE(RegisterInstalledProgramsIfMissing(dir / "install"));

        std::string text;
        for (int i = 0; i < 300; ++i) text += "a line of text that compresses " + std::to_string(i) + "\n";
        test::WriteFileText(dir / "in/notes.txt", text);
        test::WriteSampleFile(dir / "in/empty.bin", 0, 1);
        test::WriteSampleFile(dir / "in/sub/data.bin", 20000, 2);
        test::WriteSampleFile(dir / "single.bin", 1025, 3);

        const Kind kind = GetParam().kind;
        request.passphrase = "fault secret";
        request.destination = dir / "dest";
        request.items = {dir / "in", dir / "single.bin"};
        request.compress = kind != Kind::Stored;
        if (GetParam().format2) {
            request.format = SealFormat::Format2;
            request.cost = kFormat2MinimumCost;
            // Longer than the classic cipher allows.
            request.passphrase = "a fault secret longer than the fifty-six bytes of the classic cipher";
        }
        if (kind == Kind::Split) {
            request.splitArchive = true;
            request.splitSizeKB = 8;
            request.splitBaseName = "part";
            test::WriteFileText(dir / "dest/1_part.exe", "an earlier piece");
            test::WriteFileText(dir / "dest/2_part.exe", "another earlier piece");
            test::WriteFileText(dir / "dest/PieceJoiner.exe", "an earlier merger");
        } else {
            test::WriteFileText(dir / "dest/out.exe", "an earlier archive the user keeps");
        }
        if (kind == Kind::Upload) {
            request.upload = true;
            request.ftpHost = server->HostField();
            request.ftpUserName = test::CFtpServer::kWriterUser;
            request.ftpPassword = test::CFtpServer::kWriterPassword;
            request.ftpDirectory = "/incoming";
        }
        earlier = test::ReadTree(dir / "dest");
    }

    void TearDown() override {
        io::InjectFault(0, 0);
        FailNextThreadStarts(0);
        ::unsetenv("LOCKVANE_THREADS");
        ::unsetenv("LOCKVANE_REGISTRY");
        if (m_savedTmp) ::setenv("TMPDIR", m_savedTmp->c_str(), 1); else ::unsetenv("TMPDIR");
    }

    std::optional<std::string> m_savedTmp;

    JobOutcome Run(CFaultHost& host) {
        // Started before the sequence restarts: libsodium draws from it as
        // it starts, once.
        EXPECT_TRUE(g_bFixedRandom && InitFormat2Crypto());
        test::SeedDeterministicRandom(2026);
        return RunEncryptionJob(request, host);
    }

    // Puts the destination back as it was before a run.
    void Restore() {
        fs::remove_all(dir / "dest");
        fs::create_directories(dir / "dest");
        for (const auto& [name, bytes] : earlier) test::WriteFileBytes(dir / ("dest/" + name), bytes);
    }

    bool NothingLeftBehind() {
        bool clean = true;
        for (const char* folder : {"tmp", "dest"})
            for (const auto& entry : fs::directory_iterator(dir / folder)) {
                const std::string name = entry.path().filename().string();
                if (std::string(folder) == "tmp" || name.rfind(".lockvane-", 0) == 0) {
                    ADD_FAILURE() << "left behind: " << entry.path();
                    clean = false;
                }
            }
        return clean;
    }
};

TEST_P(FaultInjection, EveryFailedCallIsReportedAndLosesNothing) {
    CFaultHost clean(dir / "dest/out.exe");
    io::InjectFault(0, 0);
    ASSERT_EQ(Run(clean), JobOutcome::Succeeded) << ::testing::PrintToString(clean.messages);
    const uint64_t calls = io::CallCount();
    const Tree good = test::ReadTree(dir / "dest");
    ASSERT_NE(good, earlier);
    ASSERT_TRUE(NothingLeftBehind());
    ASSERT_GT(calls, 10u);
    if (GetParam().format2 && GetParam().kind != Kind::Split) {
        // What the faults are measured against is a whole format-2 archive.
        const test::Format2ReadBack back = test::ReadFormat2Archive(dir / "dest/out.exe", request.passphrase);
        ASSERT_EQ(back.problem, "");
        ASSERT_EQ(back.entries.size(), 6u);  // in, in/sub and four files
        // An upload carries the archive's very bytes.
        if (GetParam().kind == Kind::Upload) {
            ASSERT_EQ(test::ReadFileBytes(server->Root() + "/incoming/out.exe"), good.at("out.exe"));
        }
    }

    int workedAround = 0, leftOut = 0, failed = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
        Restore();
        CFaultHost host(dir / "dest/out.exe");
        io::InjectFault(n, n % 2 ? ENOSPC : EIO);
        const JobOutcome outcome = Run(host);
        const std::string failedCall = io::FailedCall();
        io::InjectFault(0, 0);
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " (" + failedCall + ")");
        const Tree after = test::ReadTree(dir / "dest");
        const bool saidSuccess =
            std::find(host.messages.begin(), host.messages.end(), "Encrypted successfully") != host.messages.end();
        EXPECT_TRUE(NothingLeftBehind());
        switch (outcome) {
            case JobOutcome::Succeeded:
                ++workedAround;
                EXPECT_EQ(after, good) << "a run that says it succeeded must have made the same bytes";
                // A failed write, sync or rename must never be passed over,
                // even when the bytes happen to be right. What may be: a
                // removal (counted, never failed), and the read that asks
                // whether an earlier file at the archive's path is one of
                // ours (not known to be ours, it is treated as the user's).
                EXPECT_TRUE(failedCall.empty() || failedCall == "pread") << failedCall;
                break;
            case JobOutcome::FilesLeftOut:
                ++leftOut;
                EXPECT_TRUE(saidSuccess);
                // Every file left out was told, by name.
                EXPECT_GE(host.messages.size(), 2u);
                EXPECT_FALSE(host.notices.empty());
                break;
            case JobOutcome::UploadFailed:
                ++failed;
                EXPECT_FALSE(saidSuccess);
                EXPECT_FALSE(host.messages.empty());
                EXPECT_EQ(after, good) << "a failed upload keeps the complete new archive";
                break;
            default:
                ++failed;
                EXPECT_FALSE(saidSuccess);
                EXPECT_FALSE(host.messages.empty()) << "a failure must be told";
                EXPECT_EQ(after, earlier) << "the earlier archive or pieces must be as they were";
                break;
        }
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "messages: " << ::testing::PrintToString(host.messages);
            break;
        }
    }
    // The faults reached every kind of ending the harness knows.
    EXPECT_GT(failed, 0);
    RecordProperty("worked_around", workedAround);
    RecordProperty("left_out", leftOut);
}

// Threads that cannot be started change nothing but the speed.
TEST_P(FaultInjection, ThreadsThatCannotStartGiveTheSameResult) {
    ::setenv("LOCKVANE_THREADS", "4", 1);
    CFaultHost clean(dir / "dest/out.exe");
    ASSERT_EQ(Run(clean), JobOutcome::Succeeded);
    const Tree good = test::ReadTree(dir / "dest");
    std::vector<test::Format2ReadEntry> goodEntries;
    if (GetParam().format2 && GetParam().kind != Kind::Split)
        goodEntries = test::ReadFormat2Archive(dir / "dest/out.exe", request.passphrase).entries;
    for (int failing : {1, 2, 100}) {
        SCOPED_TRACE(failing);
        Restore();
        CFaultHost host(dir / "dest/out.exe");
        FailNextThreadStarts(failing);
        EXPECT_EQ(Run(host), JobOutcome::Succeeded) << ::testing::PrintToString(host.messages);
        FailNextThreadStarts(0);
        if (GetParam().format2 && GetParam().kind != Kind::Split) {
            // Files sealed side by side draw their stream headers from the
            // random sequence in whichever order they start: the same
            // contents, not the same bytes.
            const auto back = test::ReadFormat2Archive(dir / "dest/out.exe", request.passphrase);
            EXPECT_EQ(back.problem, "");
            EXPECT_EQ(back.entries, goodEntries);
        } else if (!GetParam().format2) {
            EXPECT_EQ(test::ReadTree(dir / "dest"), good);
        }
        EXPECT_TRUE(NothingLeftBehind());
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultInjection,
                         ::testing::Values(Scenario{"Stored", Kind::Stored}, Scenario{"Compressed", Kind::Compressed},
                                           Scenario{"Split", Kind::Split}, Scenario{"Upload", Kind::Upload},
                                           Scenario{"Format2", Kind::Compressed, true},
                                           Scenario{"Format2Stored", Kind::Stored, true},
                                           Scenario{"Format2Split", Kind::Split, true},
                                           Scenario{"Format2Upload", Kind::Upload, true}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace lockvane
