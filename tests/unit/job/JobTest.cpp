// The encryption run through a recording host: the checks in their order,
// what each ending leaves behind, and the sound endings where a step fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "Format2Reading.h"
#include "TestSupport.h"
#include "format/ArchiveReader.h"
#include "archive/EncryptionJob.h"
#include "components/BuiltInComponents.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "settings/SettingsStore.h"

namespace lockvane {
namespace {
using test::RecordedMessage;
using test::TempDir;

// Records every call the job makes into the host, so a test can check the messages, focus moves
// and dialog requests after the run; each dialog is answered from a field the test sets
// beforehand.
struct CTestJobHost : CJobHost {
    std::vector<RecordedMessage> messages;
    std::optional<std::string> answer;  // what the save dialog returns
    bool replaceSplit = false;           // the answer about an earlier split
    // The list of earlier pieces the job offered to replace, as last given; `replaceSplit` is the
    // answer returned for it.
    std::vector<std::string> earlierSplit;
    std::vector<std::string> notices;
    // Counts save-dialog requests; the tests use zero to show that a run stopped before it asked
    // for an archive path.
    int confirmCalls = 0;
    std::string confirmFolder;
    std::vector<std::pair<JobField, bool>> focus;
    // Minus one never cancels; otherwise a cancel is asked once the latest progress report shows
    // at least this many files done. With 1, the first check after one file is reported asks to
    // stop.
    int cancelAfterFiles = -1;
    // Only the latest progress report is kept; `IsCancelRequested` reads its file count, and the
    // tests read its totals after the run.
    JobProgress last;

    void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
        messages.push_back({text, caption, icon});
    }
    void ShowNotice(const std::string& text, const std::string&) override { notices.push_back(text); }
    bool ConfirmReplaceSplitOutputs(const std::vector<std::string>& earlier) override {
        earlierSplit = earlier;
        return replaceSplit;
    }
    void FocusField(JobField field, bool selectAll) override { focus.emplace_back(field, selectAll); }
    std::optional<std::string> ConfirmArchivePath(const std::string& folder) override {
        ++confirmCalls;
        confirmFolder = folder;
        return answer;
    }
    void ReportProgress(const JobProgress& p) override { last = p; }
    // The first condition keeps the default of minus one from ever cancelling, whatever the
    // progress says.
    bool IsCancelRequested() override { return cancelAfterFiles >= 0 && int(last.filesDone) >= cancelAfterFiles; }
};

// Each test gets a fresh folder holding a registered stub and merger, two sample input files, and
// a request for a stored classic archive in `dest`, with the save dialog answering `dest/out.exe`.
class JobTest : public ::testing::Test {
protected:
    TempDir dir;
    CTestJobHost host;
    EncryptionJobRequest request;

    void SetUp() override {
        RegisterBuiltInComponents();
        ::setenv("LOCKVANE_REGISTRY", (dir / "registry").c_str(), 1);
        ::setenv("TMPDIR", (dir.Path() + "/tmp").c_str(), 1);
        // TMPDIR now names this folder, so `WorkingFoldersGone` can require it to be empty after a
        // run.
        std::filesystem::create_directories(dir / "tmp");
        std::filesystem::create_directories(dir / "install");
        std::filesystem::create_directories(dir / "dest");
        // The stub's text is 12 bytes; the successful-run test expects the archive to begin with
        // exactly these bytes and reads its index from offset 12.
        test::WriteFileText(dir / "install/Unsealer.exe", "STUB-PROGRAM");
        test::WriteFileText(dir / "install/Joiner.exe", "MERGER-PROGRAM");
        ASSERT_TRUE(RegisterInstalledProgramsIfMissing(dir / "install"));
        // 3000 plus 70000 bytes makes the 73000 that the progress and split tests count on.
        test::WriteSampleFile(dir / "in/a.txt", 3000, 1);
        test::WriteSampleFile(dir / "in/sub/b.bin", 70000, 2);
        // Cleared so a test can see that the run itself stored the passphrase.
        g_passphrase.clear();
        // The spaces around it are trimmed, leaving "secret words", which passes the minimum of
        // six characters.
        request.passphrase = "  secret words ";
        request.destination = dir / "dest";
        request.items = {dir / "in"};
        request.compress = false;
        host.answer = dir / "dest/out.exe";
    }
    void TearDown() override {
        ::unsetenv("LOCKVANE_REGISTRY");
        ::unsetenv("TMPDIR");
    }
    // Nothing of the run is left: no working folder, and no hidden working
    // file beside the archive.
    bool WorkingFoldersGone() {
        if (!std::filesystem::is_empty(dir / "tmp")) return false;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "dest"))
            if (entry.path().filename().string().rfind(".lockvane-", 0) == 0) return false;
        return true;
    }
};

// Each case gets its own host and its own copy of the request, and must end Rejected with exactly
// one message and exactly the listed focus moves.
TEST_F(JobTest, ChecksRunInOrderWithTheirTextsAndFocus) {
    struct Case {
        const char* what;
        std::string passphrase, destination;
        bool noItems;
        RecordedMessage message;
        std::vector<std::pair<JobField, bool>> focus;
    };
    const std::string dest = dir / "dest";
    const Case cases[] = {
        {"blank passphrase and no items", " \t ", dest, true,
         {"Password should not be empty", "Encryption", MessageIcon::Error}, {{JobField::Passphrase, false}}},
        {"no items and no destination", "secret", "", true,
         {"No items are found to encrypt", "Encryption", MessageIcon::Error}, {}},
        // The list is checked before the destination and the length, so a
        // short passphrase and an empty list report only the list, and a
        // short passphrase with a bad destination only the destination.
        {"short passphrase and no items", "four", dest, true,
         {"No items are found to encrypt", "Encryption", MessageIcon::Error}, {}},
        {"short passphrase and a missing destination", "four", dir / "nowhere", false,
         {"Please choose the correct destination path", "Encryption", MessageIcon::Error},
         {{JobField::Destination, true}}},
        {"no destination", "secret", "  ", false,
         {"Destination path should not be empty", "Encryption", MessageIcon::Error}, {{JobField::Destination, true}}},
        {"destination is a file", "secret", dir / "in/a.txt", false,
         {"Please choose the correct destination path", "Encryption", MessageIcon::Error},
         {{JobField::Destination, true}}},
        {"destination missing", "secret", dir / "nowhere", false,
         {"Please choose the correct destination path", "Encryption", MessageIcon::Error},
         {{JobField::Destination, true}}},
        {"short passphrase", "  five ", dest, false,
         {"Password should be a minimum of 6 characters.", "Tessaly Lockvane", MessageIcon::Information},
         {{JobField::Passphrase, false}}},
        {"57 bytes", std::string(57, 'p'), dest, false,
         {"Password should be a minimum of 6 characters.", "Tessaly Lockvane", MessageIcon::Information},
         {{JobField::Passphrase, false}}},
    };
    // A copy per case keeps the fixture's items and answer unchanged for the next case.
    for (const Case& c : cases) {
        CTestJobHost h;
        EncryptionJobRequest r = request;
        r.passphrase = c.passphrase;
        r.destination = c.destination;
        if (c.noItems) r.items.clear();
        EXPECT_EQ(RunEncryptionJob(r, h), JobOutcome::Rejected) << c.what;
        EXPECT_EQ(h.messages, std::vector<RecordedMessage>{c.message}) << c.what;
        EXPECT_EQ(h.focus, c.focus) << c.what;
        // No save dialog in any case: every check runs before an archive path is asked for.
        EXPECT_EQ(h.confirmCalls, 0);
    }
    // The rejected runs wrote nothing at all to the destination.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
}

// The passphrase is trimmed and stored even though the empty item list stops the run.
TEST_F(JobTest, PassphraseIsTakenOverEvenWhenTheRunStopsLater) {
    request.items.clear();
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::Rejected);
    EXPECT_EQ(g_passphrase, "secret words");
}

// A destination ending in a slash is accepted and handed to the save dialog as typed, not
// normalised.
TEST_F(JobTest, DestinationWithTrailingSlashPasses) {
    request.destination = dir.Path() + "/dest/";
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::Succeeded);
    EXPECT_EQ(host.confirmFolder, dir.Path() + "/dest/");
}

// An empty answer stands for the user closing the save dialog: the run ends Cancelled without any
// message.
TEST_F(JobTest, CancelledSaveDialogTouchesNothing) {
    host.answer.reset();
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::Cancelled);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
    EXPECT_TRUE(WorkingFoldersGone());
    // The passphrase was stored before the dialog was shown, so cancelling does not undo it.
    EXPECT_EQ(g_passphrase, "secret words");
}

TEST_F(JobTest, SuccessfulRunLeavesAnExecutableArchiveAndNothingElse) {
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::Succeeded);
    ASSERT_FALSE(host.messages.empty());
    // The last message is the success text, with no icon.
    EXPECT_EQ(host.messages.back(), (RecordedMessage{"Encrypted successfully", "Lockvane", MessageIcon::None}));
    // After success, focus goes back to the passphrase field without selecting it.
    EXPECT_EQ(host.focus.back(), std::make_pair(JobField::Passphrase, false));
    EXPECT_EQ(host.confirmFolder, dir / "dest");
    auto tree = test::ReadTree(dir / "dest");
    ASSERT_EQ(tree.size(), 1u);
    test::Bytes archive = tree.at("out.exe");
    // The archive is the stub followed by the sealed data, so its first 12 bytes are the stub's
    // text.
    EXPECT_EQ(std::string(archive.begin(), archive.begin() + 12), "STUB-PROGRAM");
    struct stat st {};
    ::stat((dir / "dest/out.exe").c_str(), &st);
    // All three execute bits must be set on the archive.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    CArchiveFile f;
    ASSERT_TRUE(f.Open(dir / "dest/out.exe"));
    ArchiveIndex index;
    std::string error;
    // The index is read from offset 12, just past the stub.
    ASSERT_EQ(ReadArchiveIndex(f, 12, index, error), ArchiveStatus::Ok) << error;
    // Two entries, matching the two sample files; the folders `in` and `in/sub` add none here.
    EXPECT_EQ(index.entries.size(), 2u);
    EXPECT_EQ(index.storageMode, kStorageStored);
    EXPECT_EQ(host.last.filesDone, 2u);
    // The progress totals cover both files: 3000 + 70000 = 73000 bytes.
    EXPECT_EQ(host.last.bytesDone, 73000u);
    EXPECT_TRUE(WorkingFoldersGone());
}

// An older archive sits in `dest` while the answer points into a folder that does not exist, so
// the write cannot succeed.
TEST_F(JobTest, AnExistingArchiveIsReplacedOnlyByACompleteOne) {
    test::WriteFileText(dir / "dest/out.exe", "an older archive");
    // A save-dialog answer in a folder that does not exist: the copy fails.
    host.answer = dir / "dest/missing-folder/out.exe";
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::OutputFailed);
    ASSERT_EQ(host.messages.size(), 1u);
    // The check with `rfind` at position 0 only requires the message to begin with this text and
    // path.
    EXPECT_EQ(host.messages[0].text.rfind("Unable to write the archive : " + (dir / "dest/missing-folder/out.exe"), 0),
              0u)
        << host.messages[0].text;
    // Only the older file is left in `dest`; nothing new appears beside it.
    EXPECT_EQ(test::ReadTree(dir / "dest").size(), 1u);
    EXPECT_TRUE(WorkingFoldersGone());
}

// Each case removes one installed program, runs, and writes the saved bytes back, so the next case
// has that program again.
TEST_F(JobTest, MissingStubOrMergerStopsWithItsMessage) {
    struct Case { const char* remove; const char* text; };
    for (const Case& c : {Case{"install/Unsealer.exe", "Problem in finding the decryption archive"},
                          Case{"install/Joiner.exe", "Problem in finding the Merge archive"}}) {
        CTestJobHost h;
        h.answer = host.answer;
        test::Bytes saved = test::ReadFileBytes(dir / c.remove);
        std::filesystem::remove(dir / c.remove);
        // A missing program ends as SetupFailed, with one error message and nothing written.
        EXPECT_EQ(RunEncryptionJob(request, h), JobOutcome::SetupFailed) << c.remove;
        EXPECT_EQ(h.messages, (std::vector<RecordedMessage>{{c.text, "Encryption", MessageIcon::Error}}));
        test::WriteFileBytes(dir / c.remove, saved);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
        EXPECT_TRUE(WorkingFoldersGone());
    }
}

// A missing listed item is found before any work: nothing is written.
TEST_F(JobTest, MissingItemIsRejectedBeforeAnythingIsWritten) {
    // The first item exists and the second does not; the message names the missing path.
    request.items = {dir / "in/a.txt", dir / "gone.txt"};
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::Rejected);
    EXPECT_EQ(host.confirmCalls, 0);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, (dir / "gone.txt") + " is not present and hence unable to encrypt");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
    EXPECT_TRUE(WorkingFoldersGone());
}

// Folders that exist but hold no files pass the early checks and end ItemsFailed, not Rejected.
TEST_F(JobTest, OnlyEmptyFoldersSaysThereIsNothingToEncrypt) {
    std::filesystem::create_directories(dir / "empty/sub");
    request.items = {dir / "empty"};
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::ItemsFailed);
    EXPECT_EQ(host.messages, (std::vector<RecordedMessage>{{"There is nothing to encrypt: the listed folders hold no files",
                                                            "Encryption", MessageIcon::Error}}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
}

TEST_F(JobTest, CancelBetweenFilesCleansUp) {
    // With two input files, the cancel is asked once the first is reported done, so the run never
    // finishes; nothing may remain.
    host.cancelAfterFiles = 1;
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::Cancelled);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
    EXPECT_TRUE(WorkingFoldersGone());
}

// The unrelated `EncryptionArchive.exe` must keep its bytes. A split run asks for no archive path,
// so `confirmCalls` stays zero.
TEST_F(JobTest, SplitRunLeavesPiecesAndMergerAndSparesAnUnrelatedArchive) {
    test::WriteFileText(dir / "dest/EncryptionArchive.exe", "somebody else's file");
    request.splitArchive = true;
    request.splitSizeKB = 10;
    request.splitBaseName = "part";
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::Succeeded);
    EXPECT_EQ(host.confirmCalls, 0);
    auto tree = test::ReadTree(dir / "dest");
    EXPECT_EQ(tree.at("EncryptionArchive.exe"), test::Bytes({'s', 'o', 'm', 'e', 'b', 'o', 'd', 'y', ' ', 'e', 'l',
                                                              's', 'e', '\'', 's', ' ', 'f', 'i', 'l', 'e'}));
    EXPECT_TRUE(tree.count("PieceJoiner.exe"));
    EXPECT_TRUE(tree.count("1_part.exe"));
    // 73000 bytes of data, stored, in pieces of 10241 bytes.
    size_t pieces = 0;
    // Counts the names containing `_part.exe`; `PieceJoiner.exe` does not match.
    for (auto& [name, bytes] : tree) pieces += name.find("_part.exe") != std::string::npos;
    EXPECT_EQ(pieces, 8u);
    EXPECT_TRUE(WorkingFoldersGone());
}

// Settings that cannot work are found before any work, as is an upload
// with no server chosen.
TEST_F(JobTest, SplitOrUploadThatCannotWorkIsRejectedBeforeWriting) {
    // `mentions` is a fragment that the single refusal message must contain.
    struct Case { const char* what; int32_t size; const char* base; bool upload; const char* mentions; };
    // The "too large" size is 2097152 KB, that is 2 GiB.
    for (const Case& c : {Case{"no size", 0, "part", false, "piece size"}, Case{"negative", -3, "part", false, "piece size"},
                          Case{"too large", 2097152, "part", false, "too large"},
                          Case{"no name", 10, "", false, "base name"}, Case{"bad name", 10, "a/b", false, "a/b"},
                          Case{"upload without server", 0, "", true, "No FTP server"}}) {
        SCOPED_TRACE(c.what);
        CTestJobHost h;
        h.answer = host.answer;
        EncryptionJobRequest r = request;
        // Split and upload are set apart in each case, so the upload case has size 0 and an empty
        // base name without tripping the split checks.
        r.splitArchive = !c.upload;
        r.upload = c.upload;
        r.splitSizeKB = c.size;
        r.splitBaseName = c.base;
        EXPECT_EQ(RunEncryptionJob(r, h), JobOutcome::Rejected);
        ASSERT_EQ(h.messages.size(), 1u);
        EXPECT_NE(h.messages[0].text.find(c.mentions), std::string::npos) << h.messages[0].text;
        EXPECT_EQ(h.confirmCalls, 0);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
        EXPECT_TRUE(WorkingFoldersGone());
    }
}

// Port 1 on the loopback address is used because nothing listens there, so the connection fails
// after the archive is complete.
TEST_F(JobTest, UploadFailureKeepsTheCompleteArchive) {
    request.upload = true;
    request.ftpHost = "127.0.0.1:1";  // nothing listens there
    request.ftpUserName = "user";
    request.ftpPassword = "pass";
    request.ftpDirectory = "/";
    EXPECT_EQ(RunEncryptionJob(request, host), JobOutcome::UploadFailed);
    EXPECT_EQ(host.messages.back(), (RecordedMessage{"Encryption completed. FTP Connection failed", "Tessaly Lockvane",
                                                     MessageIcon::Error}));
    // The archive stays in `dest` even though the upload failed.
    EXPECT_TRUE(std::filesystem::exists(dir / "dest/out.exe"));
    EXPECT_TRUE(WorkingFoldersGone());
}

// The archive is written inside the listed folder itself.
TEST_F(JobTest, ArchiveInsideAListedFolderIsNotItsOwnInput) {
    host.answer = dir / "in/out.exe";
    request.destination = dir / "in";
    ASSERT_EQ(RunEncryptionJob(request, host), JobOutcome::Succeeded);
    // A second run over the same folder must not pick up the first archive.
    CTestJobHost again;
    again.answer = host.answer;
    ASSERT_EQ(RunEncryptionJob(request, again), JobOutcome::Succeeded);
    CArchiveFile f;
    ASSERT_TRUE(f.Open(dir / "in/out.exe"));
    ArchiveIndex index;
    std::string error;
    ASSERT_EQ(ReadArchiveIndex(f, 12, index, error), ArchiveStatus::Ok) << error;
    // After the second run the index still holds only the two sample files, not the first archive.
    EXPECT_EQ(index.entries.size(), 2u);
}

}  // namespace
}  // namespace lockvane

namespace lockvane {
namespace {

// Format 2 keeps the lower length rule and the trimming, drops the classic
// cipher's 56-byte limit, and stops at the 1 KiB every passphrase reader
// caps; the classic format's rules are as they were.
TEST_F(JobTest, PassphraseLengthRulesOfEachFormat) {
    // `message` is compared only for refused cases; accepted cases must succeed and, in format 2,
    // read back.
    struct Case {
        SealFormat format;
        std::string passphrase;
        bool accepted;
        const char* message;  // when refused
    };
    const char* kShort = "Password should be a minimum of 6 characters.";
    // "  five " trims to four characters and is refused; " sixsix " trims to six and passes; 1024
    // bytes with spaces around them trim to 1024 and pass, while 1025 is refused. The classic
    // format accepts 56 bytes but refuses 57 with the minimum-length text.
    const Case cases[] = {
        {SealFormat::Format2, "  five ", false, kShort},
        {SealFormat::Format2, " sixsix ", true, ""},
        {SealFormat::Format2, std::string(57, 'p'), true, ""},
        {SealFormat::Format2, "  " + std::string(1024, 'p') + "  ", true, ""},
        {SealFormat::Format2, std::string(1025, 'p'), false, "Password should be at most 1024 bytes."},
        {SealFormat::Classic, std::string(56, 'p'), true, ""},
        {SealFormat::Classic, std::string(57, 'p'), false, kShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.passphrase.size()) + (c.format == SealFormat::Format2 ? " format 2" : " classic"));
        CTestJobHost h;
        h.answer = dir / "dest/out.exe";
        EncryptionJobRequest r = request;
        r.format = c.format;
        r.cost = kFormat2MinimumCost;
        r.passphrase = c.passphrase;
        const JobOutcome outcome = RunEncryptionJob(r, h);
        if (!c.accepted) {
            EXPECT_EQ(outcome, JobOutcome::Rejected);
            ASSERT_EQ(h.messages.size(), 1u);
            EXPECT_EQ(h.messages[0].text, c.message);
            // A refused passphrase moves focus to its field without selecting it.
            EXPECT_EQ(h.focus, (std::vector<std::pair<JobField, bool>>{{JobField::Passphrase, false}}));
            continue;
        }
        ASSERT_EQ(outcome, JobOutcome::Succeeded) << ::testing::PrintToString(h.messages);
        if (c.format == SealFormat::Format2) {
            // Sealed under the trimmed passphrase, as typed otherwise.
            const auto back = test::ReadFormat2Archive(dir / "dest/out.exe", Trim(c.passphrase));
            EXPECT_EQ(back.problem, "");
            EXPECT_EQ(back.entries.size(), 4u);  // in, in/a.txt, in/sub, in/sub/b.bin
        }
        // Removed so the next case, answered with the same path, finds no earlier file there.
        std::filesystem::remove(dir / "dest/out.exe");
    }
}

// A format-2 run split into pieces: the pieces are the archive's bytes,
// the merger copied beside them, and nothing of the run left.
TEST_F(JobTest, AFormat2ArchiveSplitsLikeAnyOther) {
    request.format = SealFormat::Format2;
    request.cost = kFormat2MinimumCost;
    request.splitArchive = true;
    // With 1 KB pieces the archive is cut into many pieces.
    request.splitSizeKB = 1;
    request.splitBaseName = "part";
    ASSERT_EQ(RunEncryptionJob(request, host), JobOutcome::Succeeded) << ::testing::PrintToString(host.messages);
    auto tree = test::ReadTree(dir / "dest");
    test::Bytes joined;
    // The pieces are joined in numeric order 1, 2, 3 and so on, until the first missing number.
    // The map would sort "10_part.exe" before "2_part.exe".
    for (int i = 1; tree.count(std::to_string(i) + "_part.exe"); ++i) {
        const test::Bytes& piece = tree.at(std::to_string(i) + "_part.exe");
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    // The data is stored uncompressed, so the joined pieces exceed the 70000-byte sample file
    // alone.
    ASSERT_GT(joined.size(), 70000u);
    test::WriteFileBytes(dir / "joined.exe", joined);
    // The request's passphrase was trimmed to "secret words", and the joined bytes open with it as
    // one whole archive.
    const auto back = test::ReadFormat2Archive(dir / "joined.exe", "secret words");
    EXPECT_EQ(back.problem, "");
    EXPECT_EQ(back.entries.size(), 4u);
    EXPECT_TRUE(tree.count("PieceJoiner.exe"));
    EXPECT_TRUE(WorkingFoldersGone());
}

}  // namespace
}  // namespace lockvane
