// The list loop and folder walk over real folder trees: which files become
// records, under which names, in which order, and where a run stops.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "format/ArchiveReader.h"
#include "archive/ItemProcessing.h"
#include "archive/RecordWriter.h"
#include "platform/ByteOrder.h"
#include "platform/WorkingFolder.h"

namespace lockvane {
namespace {
namespace fs = std::filesystem;
using test::Bytes;

// The passphrase both seals each run and unlocks the read-back: ReadArchive checks the index token
// against it and derives the decryption key from it, so the two sides must share this one value.
constexpr const char* kPassphrase = "open sesame";
// Every working archive begins with these 12 bytes, and records are appended after them;
// ReadArchive passes the stub's length as the offset where the index reading starts, and the size
// checks below add it as the fixed base.
constexpr const char* kStub = "STUB-PROGRAM";

// One sealing pass as the job starts it.
ItemsOutcome Seal(CMessageHost& host, const std::string& passphrase, const std::vector<std::string>& items,
                  bool compress, const std::string& archive, CProgressObserver* progress = nullptr,
                  const std::vector<std::string>& excluded = {}, const std::string& workingFolder = {}) {
    // Each argument maps onto one request field; only the outcome of the run is handed back, and
    // the rest of what EncryptListedItems returns is dropped.
    ItemsRequest request;
    request.passphrase = passphrase;
    request.items = items;
    request.compress = compress;
    request.archivePath = archive;
    request.excludedPaths = excluded;
    request.workingFolder = workingFolder;
    return EncryptListedItems(host, request, progress).outcome;
}

// Status starts as IoError so that an archive that cannot even be opened comes back as a failure
// with no names or contents.
struct ReadBack {
    ArchiveStatus status = ArchiveStatus::IoError;
    uint32_t storageMode = 0;
    std::vector<std::string> names;
    std::vector<Bytes> contents;
};

// Reads the index found after the stub, then decrypts every entry in index order, so names and
// contents line up by position and keep the order in which the run wrote the records.
ReadBack ReadArchive(const std::string& path) {
    ReadBack r;
    CArchiveFile file;
    if (!file.Open(path)) return r;
    ArchiveIndex index;
    std::string error;
    r.status = ReadArchiveIndex(file, std::string(kStub).size(), index, error);
    if (r.status != ArchiveStatus::Ok) return r;
    r.storageMode = index.storageMode;
    // EXPECT rather than ASSERT: a token that does not match is reported, but the entries are
    // still read so that later checks can show what was written.
    EXPECT_TRUE(TokenMatches(index.token, kPassphrase));
    CArchiveKey key(kPassphrase);
    for (const ArchiveEntry& e : index.entries) {
        Bytes data;
        // The callback appends each piece it is handed and returns true, so a record delivered in
        // several pieces is rebuilt as one byte vector.
        EXPECT_EQ(DecryptEntry(file, e, key.key,
                               [&](const uint8_t* p, std::size_t n) {
                                   data.insert(data.end(), p, p + n);
                                   return true;
                               }),
                  ArchiveStatus::Ok);
        r.names.push_back(e.name);
        r.contents.push_back(std::move(data));
    }
    return r;
}

// The files under `folder` in the order readdir gives them, depth-first,
// named the way the archive names them: '\' between folders.
void ExpectedWalk(const std::string& folder, const std::string& prefix, std::vector<std::string>& names,
                  std::vector<std::string>& paths) {
    // Entries are left in raw readdir order, not sorted, because the tests compare the exact order
    // of names. The handle is closed before recursing, so only one folder is open at a time.
    DIR* d = ::opendir(folder.c_str());
    ASSERT_NE(d, nullptr) << folder;
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") entries.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : entries) {
        std::string path = folder + "/" + n;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is treated as a file name here and is
        // never descended into.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            // Names grow by one backslash per level, for example "Photos" then "Photos\2001" then
            // "Photos\2001\deep\c.jpg".
            ExpectedWalk(path, prefix + "\\" + n, names, paths);
        } else {
            names.push_back(prefix + "\\" + n);
            paths.push_back(path);
        }
    }
}

// A working archive: the stub's bytes and nothing more yet.
std::string MakeWorkingArchive(const std::string& path) {
    test::WriteFileText(path, kStub);
    return path;
}

// Whether the archive ends after its records with no trailer: the last
// word is then the last record's nameLength.
uint32_t LastWord(const std::string& path) {
    // Files shorter than 4 bytes read as 0. After a.txt's record the last word is 5, the length of
    // "a.txt".
    Bytes b = test::ReadFileBytes(path);
    return b.size() >= 4 ? LoadLe32(b.data() + b.size() - 4) : 0;
}

// A tree with nesting, a hidden file, a hidden folder and an empty folder.
void MakePhotos(const std::string& root) {
    // The six files hold 1500, 10, 1024, 7, 0 and 1025 bytes; ProgressTotalsMatchWhatIsDone adds
    // these sizes together. Hidden files and the hidden folder's file are expected as records like
    // any other.
    test::WriteSampleFile(root + "/a.jpg", 1500, 1);
    test::WriteSampleFile(root + "/2001/b.jpg", 10, 2);
    test::WriteSampleFile(root + "/2001/deep/c.jpg", 1024, 3);
    test::WriteSampleFile(root + "/2001/.hidden", 7, 4);
    test::WriteSampleFile(root + "/.config/settings", 0, 5);
    // Both folders are empty, so they add no record and no name.
    fs::create_directories(root + "/empty/emptier");
    test::WriteSampleFile(root + "/z.txt", 1025, 6);
}

TEST(ItemProcessing, ListedFileThenFolderInListOrderWithFolderNames) {
    // A trailing slash on a listed folder changes nothing in the names.
    for (const char* suffix : {"", "/", "//"}) {
        SCOPED_TRACE(suffix);
        test::TempDir dir;
        test::WriteSampleFile(dir / "Data/report.doc", 300, 9);
        MakePhotos(dir / "Data/Photos");
        std::string archive = MakeWorkingArchive(dir / "work.exe");
        test::CRecordingHost host;

        // A listed file is named by its bare name, while files under a listed folder carry that
        // folder's last component as their first part.
        std::vector<std::string> names = {"report.doc"}, paths = {dir / "Data/report.doc"};
        ExpectedWalk(dir / "Data/Photos", "Photos", names, paths);
        // The expected 7 is report.doc plus the six files in MakePhotos.
        ASSERT_EQ(names.size(), 7u);

        ItemsOutcome result = Seal(host, kPassphrase, {dir / "Data/report.doc", dir / "Data/Photos" + suffix},
                                        false, archive);
        EXPECT_EQ(result, ItemsOutcome::Succeeded);
        EXPECT_TRUE(host.messages.empty());
        // g_recordCount must match the records actually written, which equals the trailer count
        // checked below.
        EXPECT_EQ(g_recordCount, 7u);

        ReadBack r = ReadArchive(archive);
        ASSERT_EQ(r.status, ArchiveStatus::Ok);
        // Without compression the archive's storage mode must be stored.
        EXPECT_EQ(r.storageMode, kStorageStored);
        EXPECT_EQ(r.names, names);
        ASSERT_EQ(r.contents.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(r.contents[i], test::ReadFileBytes(paths[i])) << paths[i];
        // The trailer's count is the number of records actually there.
        EXPECT_EQ(LoadLe32(test::ReadFileBytes(archive).data() + fs::file_size(archive) - 8), 7u);
    }
}

// "Photos/." and "Photos/x/.." both resolve to Photos, so both are named "Photos". Listing the
// same folder twice yields its file twice; the run does not merge duplicates.
TEST(ItemProcessing, DotEntriesAreNamedByTheFolderTheyLeadTo) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "Data/Photos/a.jpg", 5, 1);
    fs::create_directories(dir / "Data/Photos/x");
    std::string archive = MakeWorkingArchive(dir / "work.exe");
    test::CRecordingHost host;
    ASSERT_EQ(Seal(host, kPassphrase, {dir / "Data/Photos/.", dir / "Data/Photos/x/.."}, false, archive),
              ItemsOutcome::Succeeded);
    EXPECT_EQ(ReadArchive(archive).names, (std::vector<std::string>{"Photos\\a.jpg", "Photos\\a.jpg"}));
}

// TMPDIR is pointed inside the listed folder so that CWorkingFolder creates its folder there, as
// the prefix check below confirms.
TEST(ItemProcessing, WorkingFolderInsideAListedFolderIsNotEntered) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "Listed/keep.txt", 20, 1);
    fs::create_directories(dir / "Listed/tmp");
    const char* old = std::getenv("TMPDIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir / "Listed/tmp").c_str(), 1);
    CWorkingFolder work;
    bool created = work.Create();
    // TMPDIR is restored before the ASSERT, so a failed Create cannot leave it pointing into a
    // folder this test deletes.
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_TRUE(created);
    // rfind with start 0 is a prefix test: it is 0 only when the path begins with Listed/tmp/.
    ASSERT_EQ(work.Path().rfind(dir / "Listed/tmp/", 0), 0u) << work.Path();
    // The staged file and the working archive both sit inside the working folder, and neither may
    // appear among the names.
    test::WriteSampleFile(work.Path() + "/staged.cmp", 30, 2);
    std::string archive = MakeWorkingArchive(work.Path() + "/work.exe");

    test::CRecordingHost host;
    // The working folder goes in the last argument and nothing is excluded, so skipping it depends
    // on workingFolder alone.
    ASSERT_EQ(Seal(host, kPassphrase, {dir / "Listed"}, false, archive, nullptr, {}, work.Path()),
              ItemsOutcome::Succeeded);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(ReadArchive(archive).names, std::vector<std::string>{"Listed\\keep.txt"});
}

TEST(ItemProcessing, MissingEntryEndsTheRunWithoutTrailer) {
    struct Case { const char* what; bool missingFirst; };
    for (const Case& c : {Case{"missing first", true}, Case{"missing second", false}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::WriteSampleFile(dir / "a.txt", 10, 1);
        test::WriteSampleFile(dir / "c.txt", 10, 3);
        std::string missing = dir / "gone.txt";
        std::string archive = MakeWorkingArchive(dir / "work.exe");
        std::vector<std::string> items = c.missingFirst
                                             ? std::vector<std::string>{missing, dir / "a.txt", dir / "c.txt"}
                                             : std::vector<std::string>{dir / "a.txt", missing, dir / "c.txt"};
        test::CRecordingHost host;
        EXPECT_EQ(Seal(host, kPassphrase, items, false, archive), ItemsOutcome::Failed);
        ASSERT_EQ(host.messages.size(), 1u);
        // A missing entry is a warning under the application's name, not an error under the
        // encryption caption.
        EXPECT_EQ(host.messages[0], (test::RecordedMessage{missing + " is not present and hence unable to encrypt",
                                                           kApplicationName, MessageIcon::Warning}));
        // The stub, then the first entry's record when it came first, then nothing.
        const uint64_t token = 16, recordA = 20 + token + 16 + 5;
        // Missing first: only the 12-byte stub remains. Missing second: 12 + 57 = 69 bytes, and
        // c.txt is never written because the run ends at the missing entry.
        EXPECT_EQ(fs::file_size(archive), std::string(kStub).size() + (c.missingFirst ? 0 : recordA));
        if (!c.missingFirst) {
            EXPECT_EQ(LastWord(archive), 5u);  // a.txt's nameLength, no trailer
        }
    }
}

TEST(ItemProcessing, FailedListedFileEndsTheRunWithoutTrailer) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "a.txt", 10, 1);
    test::WriteSampleFile(dir / "c.txt", 10, 3);
    // A pipe: opening it would wait for a writer for ever.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::string archive = MakeWorkingArchive(dir / "work.exe");
    test::CRecordingHost host;
    // a.txt is written, the pipe fails, and c.txt is never reached.
    EXPECT_EQ(Seal(host, kPassphrase, {dir / "a.txt", dir / "pipe", dir / "c.txt"}, false, archive),
              ItemsOutcome::Failed);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0], (test::RecordedMessage{kUnableToOpenText + (dir / "pipe"), kEncryptionCaption,
                                                       MessageIcon::Error}));
    EXPECT_EQ(g_recordCount, 1u);
    // 12 + 57 = 69 bytes: the stub plus a.txt's record, with no trailer after it.
    EXPECT_EQ(fs::file_size(archive), std::string(kStub).size() + 20 + 16 + 16 + 5);
    EXPECT_EQ(LastWord(archive), 5u);
}

// Unlike a listed file, a file that fails inside a folder walk only produces its message; the walk
// goes on and the run still succeeds.
TEST(ItemProcessing, FailedFilesInsideAFolderAreSkippedWithTheirMessage) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "F/one.txt", 40, 1);
    test::WriteSampleFile(dir / "F/sub/two.txt", 41, 2);
    // The dangling link is reported as not found, and the pipe as unable to open.
    fs::create_symlink(dir / "F/nowhere", dir / "F/sub/dangling");
    ASSERT_EQ(::mkfifo((dir / "F/pipe").c_str(), 0600), 0);
    std::string archive = MakeWorkingArchive(dir / "work.exe");
    test::CRecordingHost host;
    EXPECT_EQ(Seal(host, kPassphrase, {dir / "F"}, false, archive), ItemsOutcome::Succeeded);

    std::vector<test::RecordedMessage> expected = {
        {kFileNotFoundText + (dir / "F/sub/dangling"), kEncryptionCaption, MessageIcon::Error},
        {kUnableToOpenText + (dir / "F/pipe"), kEncryptionCaption, MessageIcon::Error}};
    // Messages and names are sorted by text because readdir order decides which failure is met
    // first.
    auto sorted = [](std::vector<test::RecordedMessage> v) {
        std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.text < b.text; });
        return v;
    };
    EXPECT_EQ(sorted(host.messages), sorted(expected));
    ReadBack r = ReadArchive(archive);
    ASSERT_EQ(r.status, ArchiveStatus::Ok);
    std::vector<std::string> names = r.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"F\\one.txt", "F\\sub\\two.txt"}));
    EXPECT_EQ(g_recordCount, 2u);
}

TEST(ItemProcessing, LinksToFoldersAreNotFollowedLinksToFilesAre) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "outside/target.bin", 77, 7);
    test::WriteSampleFile(dir / "T/sub/x.txt", 3, 1);
    // This link leads back to T itself; following it would make the walk recurse without end.
    fs::create_directory_symlink(dir / "T", dir / "T/sub/loop");        // back to an ancestor
    fs::create_directory_symlink(dir / "outside", dir / "T/elsewhere");  // to a folder outside
    // A link to a file is read through: its record holds the target's bytes under the link's own
    // name.
    fs::create_symlink(dir / "outside/target.bin", dir / "T/link.bin");
    // A listed link to a folder is followed: the user chose it.
    fs::create_directory_symlink(dir / "outside", dir / "Chosen");
    std::string archive = MakeWorkingArchive(dir / "work.exe");

    test::CRecordingHost host;
    ASSERT_EQ(Seal(host, kPassphrase, {dir / "T", dir / "Chosen"}, false, archive), ItemsOutcome::Succeeded);
    EXPECT_TRUE(host.messages.empty());
    ReadBack r = ReadArchive(archive);
    ASSERT_EQ(r.status, ArchiveStatus::Ok);
    std::map<std::string, Bytes> got;
    // Keyed by name because the order inside T follows readdir; getting three distinct keys also
    // shows no name was written twice.
    for (size_t i = 0; i < r.names.size(); ++i) got[r.names[i]] = r.contents[i];
    const Bytes target = test::ReadFileBytes(dir / "outside/target.bin");
    EXPECT_EQ(got, (std::map<std::string, Bytes>{{"T\\sub\\x.txt", test::ReadFileBytes(dir / "T/sub/x.txt")},
                                                 {"T\\link.bin", target},
                                                 {"Chosen\\target.bin", target}}));
    EXPECT_EQ(r.names.back(), "Chosen\\target.bin");  // list order between entries
}

TEST(ItemProcessing, TheArchiveNeverReadsItselfOrTheRunsOutputs) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "Dest/doc.txt", 12, 1);
    // The working archive inside the listed folder, a second name of it, and
    // the final archive from an earlier run that this run will replace.
    std::string archive = MakeWorkingArchive(dir / "Dest/work.exe");
    fs::create_directories(dir / "Dest/sub");
    // A hard link is a second name for the same file as the working archive, so only the file's
    // identity, not its path, ties it to the archive.
    fs::create_hard_link(archive, dir / "Dest/sub/also-work.exe");
    test::WriteSampleFile(dir / "Dest/EncryptionArchive.exe", 50, 2);
    // Although links to files are normally read through, this one leads to the working archive and
    // must not become a record.
    fs::create_symlink(archive, dir / "Dest/sub/link-to-work");

    test::CRecordingHost host;
    // The excluded list also holds a path that does not exist; it must produce no message.
    ASSERT_EQ(Seal(host, kPassphrase, {dir / "Dest"}, false, archive, nullptr,
                                 {dir / "Dest/EncryptionArchive.exe", dir / "Dest/not-yet-there.tmp"}),
              ItemsOutcome::Succeeded);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(ReadArchive(archive).names, std::vector<std::string>{"Dest\\doc.txt"});
}

TEST(ItemProcessing, NothingToEncryptStillGetsATrailerAndFails) {
    struct Case { const char* what; bool withFolder; };
    for (const Case& c : {Case{"empty list", false}, Case{"only empty folders", true}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir / "Hollow/a/b");
        fs::create_directories(dir / "Hollow/c");
        std::string archive = MakeWorkingArchive(dir / "work.exe");
        test::CRecordingHost host;
        std::vector<std::string> items;
        if (c.withFolder) items.push_back(dir / "Hollow");
        // Compression is on, so the trailer's mode below must read compressed even though no
        // record was written.
        EXPECT_EQ(Seal(host, kPassphrase, items, true, archive), ItemsOutcome::NothingFound);
        EXPECT_TRUE(host.messages.empty());
        Bytes b = test::ReadFileBytes(archive);
        // Only the stub and the 8-byte trailer: count 0, then the mode.
        ASSERT_EQ(b.size(), std::string(kStub).size() + 8);
        EXPECT_EQ(LoadLe32(b.data() + b.size() - 8), 0u);
        EXPECT_EQ(LoadLe32(b.data() + b.size() - 4), kStorageCompressed);
    }
}

TEST(ItemProcessing, ArchiveThatCannotBeOpenedIsReported) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "a.txt", 10, 1);
    std::string archive = dir / "no-such-folder/work.exe";
    test::CRecordingHost host;
    // The run stops before any file is read, because the archive's folder does not exist.
    EXPECT_EQ(Seal(host, kPassphrase, {dir / "a.txt"}, false, archive), ItemsOutcome::OutputFailed);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0],
              (test::RecordedMessage{"Unable to create " + archive, kEncryptionFileCaption, MessageIcon::Error}));
    // A failed open creates nothing at the archive path.
    EXPECT_FALSE(fs::exists(archive));
}

TEST(ItemProcessing, UnreadableSubfolderIsReportedAndSkipped) {
    // Mode 0 does not stop the superuser from reading the folder, so the test cannot work under
    // that account.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    test::TempDir dir;
    test::WriteSampleFile(dir / "F/ok.txt", 5, 1);
    test::WriteSampleFile(dir / "F/locked/secret.txt", 5, 2);
    // With mode 0 the folder cannot be opened, while the file inside it stays in place.
    ASSERT_EQ(::chmod((dir / "F/locked").c_str(), 0), 0);
    std::string archive = MakeWorkingArchive(dir / "work.exe");
    test::CRecordingHost host;
    EXPECT_EQ(Seal(host, kPassphrase, {dir / "F"}, false, archive), ItemsOutcome::Succeeded);
    // The folder's failure is an error message, the walk skips that folder, and the run still
    // succeeds.
    EXPECT_EQ(host.messages, (std::vector<test::RecordedMessage>{
                                 {"Unable to open the folder : " + (dir / "F/locked"), "Encryption",
                                  MessageIcon::Error}}));
    EXPECT_EQ(ReadArchive(archive).names, std::vector<std::string>{"F\\ok.txt"});
}

// Records every report; asks to stop once `stopAfter` files are done. The
// run asks from whichever thread works for it, so the answer is atomic.
class CScriptedProgress : public CProgressObserver {
public:
    // The default of UINT64_MAX is never reached, so no cancel is ever asked for.
    explicit CScriptedProgress(uint64_t stopAfter = UINT64_MAX) : m_nStopAfter(stopAfter) {}
    void ReportProgress(const JobProgress& p) override {
        reports.push_back(p);
        // m_nDone is atomic because IsCancelRequested may read it from another thread while this
        // store happens.
        m_nDone = p.filesDone;
    }
    bool IsCancelRequested() override {
        ++asked;
        // With stopAfter 1, the answer turns true once a report shows filesDone 1, so no second
        // file is started.
        return m_nDone.load() >= m_nStopAfter;
    }
    std::vector<JobProgress> reports;
    std::atomic<int> asked{0};

private:
    uint64_t m_nStopAfter;
    std::atomic<uint64_t> m_nDone{0};
};

TEST(ItemProcessing, ProgressTotalsMatchWhatIsDone) {
    test::TempDir dir;
    test::WriteSampleFile(dir / "solo.bin", 333, 1);
    MakePhotos(dir / "Photos");
    // The dangling link is tried and fails; it adds to the files counted but not to the bytes or
    // the records.
    fs::create_symlink(dir / "Photos/nowhere", dir / "Photos/dangling");  // tried, fails, still counted
    // The working archive inside Photos is skipped and counted nowhere.
    std::string archive = MakeWorkingArchive(dir / "Photos/work.exe");      // never counted
    test::CRecordingHost host;
    CScriptedProgress progress;
    ASSERT_EQ(Seal(host, kPassphrase, {dir / "solo.bin", dir / "Photos"}, false, archive, &progress),
              ItemsOutcome::Succeeded);
    // 333 + 1500 + 10 + 1024 + 7 + 0 + 1025 = 3899 bytes; the dangling link adds none.
    const uint64_t bytes = 333 + 1500 + 10 + 1024 + 7 + 0 + 1025;
    // 8 files: solo.bin, MakePhotos' six, and the dangling link; so 9 reports, the first carrying
    // only the totals.
    ASSERT_EQ(progress.reports.size(), 1u + 8u);  // the totals, then one per file
    const JobProgress& first = progress.reports.front();
    EXPECT_EQ(first.filesDone, 0u);
    EXPECT_EQ(first.filesTotal, 8u);
    EXPECT_EQ(first.bytesTotal, bytes);
    const JobProgress& last = progress.reports.back();
    EXPECT_EQ(last.filesDone, 8u);
    EXPECT_EQ(last.bytesDone, bytes);
    EXPECT_EQ(last.filesTotal, 8u);
    // The listed file is reported by its bare name, as in the archive.
    EXPECT_EQ(progress.reports[1].currentName, "solo.bin");
    for (size_t i = 1; i < progress.reports.size(); ++i) {
        // filesDone equal to the index shows exactly one report per file, with no reports during a
        // file for files this small.
        EXPECT_EQ(progress.reports[i].filesDone, i);
        EXPECT_GE(progress.reports[i].bytesDone, progress.reports[i - 1].bytesDone);
    }
    EXPECT_GE(progress.asked.load(), 8);  // asked before every file, at least
    // 7 records, one fewer than the 8 files counted, since the dangling link is not written.
    EXPECT_EQ(g_recordCount, 7u);
}

TEST(ItemProcessing, CancelBetweenFilesStopsWithoutTrailer) {
    // Stop inside a listed folder's walk, and between two listed files.
    for (uint64_t stopAfter : {1u, 3u}) {
        SCOPED_TRACE(stopAfter);
        test::TempDir dir;
        test::WriteSampleFile(dir / "first.txt", 10, 1);
        test::WriteSampleFile(dir / "F/x/one.txt", 10, 2);
        test::WriteSampleFile(dir / "F/two.txt", 10, 3);
        test::WriteSampleFile(dir / "last.txt", 10, 4);
        std::string archive = MakeWorkingArchive(dir / "work.exe");
        test::CRecordingHost host;
        CScriptedProgress progress(stopAfter);
        EXPECT_EQ(Seal(host, kPassphrase, {dir / "first.txt", dir / "F", dir / "last.txt"}, false,
                                     archive, &progress),
                  ItemsOutcome::Cancelled);
        EXPECT_TRUE(host.messages.empty());
        // The record count equals stopAfter, so the cancel takes effect before the next file
        // begins.
        EXPECT_EQ(g_recordCount, stopAfter);
        EXPECT_EQ(progress.reports.back().filesDone, stopAfter);
        // Whole records only, and no trailer after them.
        Bytes b = test::ReadFileBytes(archive);
        uint64_t records = 0;
        for (size_t i = 0; i < progress.reports.size(); ++i)
            if (i > 0) records += 20 + 16 + 16 + progress.reports[i].currentName.size();
        EXPECT_EQ(b.size(), std::string(kStub).size() + records);
        // The last word is the final record's name length, which shows no trailer follows it.
        EXPECT_EQ(LastWord(archive), progress.reports.back().currentName.size());
    }
}

}  // namespace
}  // namespace lockvane
