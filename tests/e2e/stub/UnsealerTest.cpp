// Unsealer.exe run as a real program over archives built by our own record
// writer: listing, testing, extraction round trips, passphrase sources,
// refused names and targets, and damaged archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "archive/RecordWriter.h"
#include "components/BuiltInComponents.h"
#include "platform/FileUtil.h"
#include "platform/WorkingFolder.h"

namespace lockvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "correct horse 7";

struct SourceFile {
    std::string archiveName;  // '\' between folders
    Bytes data;
};

// '\' -> '/': where ReadTree expects a record to land.
std::string TreePath(const std::string& archiveName) {
    std::string p = archiveName;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

class UnsealerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterBuiltInComponents();
        ASSERT_TRUE(m_working.Create());
    }

    // A copy of the built stub with `files` appended as records.
    std::string MakeArchive(const std::vector<SourceFile>& files, bool compress,
                            const std::string& passphrase = kPassphrase) {
        std::string archive = m_dir / ("archive" + std::to_string(m_nArchives++) + ".exe");
        EXPECT_TRUE(CopyFileReplacing(RecipientProgram("Unsealer.exe"), archive));
        CArchiveKey key(passphrase);
        CRecordingHost host;
        std::string sourceDir = m_dir / ("src" + std::to_string(m_nArchives));
        fs::create_directories(sourceDir);
        int n = 0;
        for (const auto& f : files) {
            std::string source = sourceDir + "/" + std::to_string(n++);
            WriteFileBytes(source, f.data);
            EXPECT_TRUE(AppendFileRecord(host, key, compress, source, archive, f.archiveName)) << f.archiveName;
        }
        EXPECT_TRUE(AppendArchiveTrailer(host, archive, uint32_t(files.size()), compress));
        EXPECT_TRUE(host.messages.empty());
        return archive;
    }

    ProcessResult Run(const std::string& archive, std::vector<std::string> args, ProcessOptions options = {}) {
        args.insert(args.begin(), archive);
        if (!options.env.count("LOCKVANE_PASSPHRASE")) options.unsetEnv.push_back("LOCKVANE_PASSPHRASE");
        ProcessResult result = RunRecipient(args, options);
        // In sanitizer builds a finding ends the program with status 1, which
        // some cases expect; the report on standard error tells them apart.
        EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
        return result;
    }
    ProcessResult RunWithPassphrase(const std::string& archive, std::vector<std::string> args,
                                    const std::string& passphrase = kPassphrase) {
        ProcessOptions options;
        options.env["LOCKVANE_PASSPHRASE"] = passphrase;
        return Run(archive, std::move(args), options);
    }

    TempDir m_dir;
    CWorkingFolder m_working;
    int m_nArchives = 0;
};

std::vector<SourceFile> SampleSet() {
    return {
        {"empty.txt", {}},
        {"one", SampleBytes(1, 1)},
        {"seven.bin", SampleBytes(7, 2)},
        {"eight", SampleBytes(8, 3)},
        {"a\\b\\1023.dat", SampleBytes(1023, 4)},
        {"a\\b\\1024.dat", SampleBytes(1024, 5)},
        {"a\\1025.dat", SampleBytes(1025, 6)},
        {"big\\three MiB.bin", SampleBytes((3 << 20) + 5, 7)},
        {"folder with space\\na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", SampleBytes(300, 8)},
    };
}

std::map<std::string, Bytes> ExpectedTree(const std::vector<SourceFile>& files) {
    std::map<std::string, Bytes> tree;
    for (const auto& f : files) tree[TreePath(f.archiveName)] = f.data;
    return tree;
}

class UnsealerRoundTrip : public UnsealerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnsealerRoundTrip, ListTestAndExtractGiveBackTheFiles) {
    const bool compress = GetParam();
    auto files = SampleSet();
    std::string archive = MakeArchive(files, compress);

    ProcessResult list = Run(archive, {"--list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find(compress ? "compressed" : "stored"), std::string::npos) << list.out;
    // Listed with '/' between folders, as they will be written.
    for (const auto& f : files) {
        EXPECT_NE(list.out.find("  " + TreePath(f.archiveName) + "\n"), std::string::npos) << f.archiveName;
        if (!compress) {
            std::string size = std::to_string(f.data.size());
            EXPECT_NE(list.out.find(std::string(12 - size.size(), ' ') + size + "  " + TreePath(f.archiveName) + "\n"),
                      std::string::npos)
                << list.out;
        }
    }

    TempDir cwd;
    ProcessOptions inCwd;
    inCwd.workingDirectory = cwd.Path();
    inCwd.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
    ProcessResult test = Run(archive, {"-t"}, inCwd);
    EXPECT_EQ(test.exitCode, 0) << test.err;
    EXPECT_NE(test.out.find("9 files checked, all intact"), std::string::npos) << test.out;
    EXPECT_TRUE(fs::is_empty(cwd.Path())) << "testing wrote something";

    // Into a folder that does not exist yet, two levels deep.
    std::string target = m_dir / "out/deeper";
    ProcessResult extract = RunWithPassphrase(archive, {"-C", target});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_EQ(ReadTree(target), ExpectedTree(files));

    // The default target is the current folder.
    ProcessResult here = Run(archive, {}, inCwd);
    ASSERT_EQ(here.exitCode, 0) << here.err;
    EXPECT_EQ(ReadTree(cwd.Path()), ExpectedTree(files));

    // Files get 0644 less the umask, which the child inherits from us.
    mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((target + "/a/1025.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

INSTANTIATE_TEST_SUITE_P(StorageModes, UnsealerRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Stored"; });

TEST_F(UnsealerTest, StubAloneSaysItHoldsNoArchive) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-l"}, {"-t"}}) {
        ProcessResult r = Run(RecipientProgram("Unsealer.exe"), args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("holds no archive"), std::string::npos) << r.err;
    }
}

TEST_F(UnsealerTest, ArchiveWithNoRecordsIsFine) {
    std::string archive = MakeArchive({}, true);
    ProcessResult list = Run(archive, {"-l"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("0 files"), std::string::npos) << list.out;
    std::string target = m_dir / "none";
    ProcessResult extract = Run(archive, {"-C", target});
    EXPECT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(UnsealerTest, PassphraseComesFromFileStdinOrEnvironment) {
    std::string archive = MakeArchive({{"x.txt", SampleBytes(100)}}, true);
    std::string passFile = m_dir / "pass.txt";
    // First line only, trimmed.
    WriteFileText(passFile, std::string("  ") + kPassphrase + " \r\nsecond line\n");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> stdinText;
        std::map<std::string, std::string> env;
        int exitCode;
    };
    std::vector<Case> cases = {
        {"file", {"--passphrase-file", passFile}, std::nullopt, {}, 0},
        {"file=", {"--passphrase-file=" + passFile}, std::nullopt, {}, 0},
        {"stdin", {"--passphrase-file", "-"}, std::string(kPassphrase) + "\n", {}, 0},
        {"environment", {}, std::nullopt, {{"LOCKVANE_PASSPHRASE", kPassphrase}}, 0},
        // The file wins over the environment.
        {"file over env", {"--passphrase-file", passFile}, std::nullopt, {{"LOCKVANE_PASSPHRASE", "wrong one"}}, 0},
        {"wrong stdin", {"--passphrase-file", "-"}, std::string("not it at all\n"), {}, 1},
        {"too short", {}, std::nullopt, {{"LOCKVANE_PASSPHRASE", "abc"}}, 1},
        {"missing file", {"--passphrase-file", m_dir / "nope"}, std::nullopt, {}, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string target = m_dir / ("t" + std::to_string(n++));
        ProcessOptions options;
        options.stdinText = c.stdinText;
        options.env = c.env;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-C", target});
        ProcessResult r = Run(archive, args, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
        if (c.exitCode == 0)
            EXPECT_EQ(ReadTree(target), (std::map<std::string, Bytes>{{"x.txt", SampleBytes(100)}})) << c.what;
        else
            EXPECT_FALSE(fs::exists(target)) << c.what;
    }
}

TEST_F(UnsealerTest, WrongPassphraseWritesNothing) {
    for (bool compress : {true, false}) {
        std::string archive = MakeArchive(SampleSet(), compress);
        std::string target = m_dir / "wrong";
        ProcessResult r = RunWithPassphrase(archive, {"-C", target}, "correct horse 8");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.signal, 0);
        EXPECT_NE(r.err.find("passphrase is not correct"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(target));
        ProcessResult t = RunWithPassphrase(archive, {"-t"}, "correct horse 8");
        EXPECT_EQ(t.exitCode, 1) << t.err;
    }
}

TEST_F(UnsealerTest, HostileNamesAreRefusedBeforeAnythingIsWritten) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"..\\x", "\"..\" part"},
        {"a\\..\\..\\x", "\"..\" part"},
        {"\\abs", "absolute"},
        {"/abs", "absolute"},
        {"C:\\x", "drive"},
        {"c:x", "drive"},
        {"a\\.\\b", "\".\" part"},
        {".", "\".\" part"},
        {"a/..\\b", "'/'"},
        // The worse verdict wins: unusable and hostile at once is hostile.
        {std::string("a\0b\\..\\c", 8), "\"..\" part"},
    };
    for (const auto& [name, reason] : names) {
        // A harmless file first: it must not be written either.
        std::string archive = MakeArchive({{"good.txt", SampleBytes(10)}, {name, SampleBytes(20)}}, true);
        TempDir parent;
        std::string target = parent / "target";
        ProcessResult r = RunWithPassphrase(archive, {"-C", target});
        EXPECT_EQ(r.exitCode, 3) << name << ": " << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << name << ": " << r.err;
        EXPECT_NE(r.err.find("refused name"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(parent.Path())) << name;
        // Testing refuses it too, without asking for a passphrase.
        ProcessResult t = Run(archive, {"-t"});
        EXPECT_EQ(t.exitCode, 3) << name << ": " << t.err;
    }
}

TEST_F(UnsealerTest, SymbolicLinksInTheTargetAreNotFollowed) {
    if (WindowsStubRuns()) GTEST_SKIP() << "Wine shows a Unix symbolic link to a Windows program as an ordinary folder, never as a reparse point, so the check cannot be reached here";
    TempDir outside;
    TempDir target;
    fs::create_directory_symlink(outside.Path(), target / "link");
    WriteFileText(outside / "secret", "keep me");
    fs::create_symlink(outside / "secret", target / "file.txt");

    // A folder part that is a link: refused even with --overwrite.
    std::string throughLink = MakeArchive({{"ok.txt", SampleBytes(5)}, {"link\\evil.txt", SampleBytes(10)}}, false);
    ProcessResult r = RunWithPassphrase(throughLink, {"-C", target.Path(), "--overwrite"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(target / "ok.txt"));
    EXPECT_EQ(ReadTree(outside.Path()).size(), 1u);

    // A file name that is a link: an existing name, so refused without
    // --overwrite; with it, the link itself is replaced, not its target.
    std::string onLink = MakeArchive({{"file.txt", SampleBytes(10)}}, false);
    ProcessResult refused = RunWithPassphrase(onLink, {"-C", target.Path()});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    ProcessResult replaced = RunWithPassphrase(onLink, {"-C", target.Path(), "--overwrite"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_FALSE(fs::is_symlink(target / "file.txt"));
    EXPECT_EQ(ReadFileBytes(target / "file.txt"), SampleBytes(10));
    EXPECT_EQ(ReadFileBytes(outside / "secret"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(UnsealerTest, ExistingFilesAreReplacedOnlyWithOverwrite) {
    std::vector<SourceFile> files = {{"new.txt", SampleBytes(10, 1)}, {"d\\old.txt", SampleBytes(20, 2)}};
    std::string archive = MakeArchive(files, true);
    TempDir target;
    WriteSampleFile(target / "d/old.txt", 5, 9);

    ProcessResult refused = RunWithPassphrase(archive, {"-C", target.Path()});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_NE(refused.err.find("d/old.txt\" already exists"), std::string::npos) << refused.err;
    // Checked before anything was written: the new file is not there either.
    EXPECT_EQ(ReadTree(target.Path()), (std::map<std::string, Bytes>{{"d/old.txt", SampleBytes(5, 9)}}));

    ProcessResult replaced = RunWithPassphrase(archive, {"-C", target.Path(), "--overwrite"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_EQ(ReadTree(target.Path()), ExpectedTree(files));

    // A folder standing where a file goes is never replaced.
    TempDir other;
    fs::create_directories(other / "new.txt/inside");
    ProcessResult folder = RunWithPassphrase(archive, {"-C", other.Path(), "--overwrite"});
    EXPECT_EQ(folder.exitCode, 3) << folder.err;
    EXPECT_FALSE(fs::exists(other / "d"));
}

TEST_F(UnsealerTest, DuplicateNamesAreAllKeptUnderFreeNames) {
    std::vector<SourceFile> files = {
        {"x.txt", SampleBytes(10, 1)}, {"x.txt", SampleBytes(11, 2)}, {"x (2).txt", SampleBytes(12, 3)},
        {"d", SampleBytes(13, 4)},     {"d\\e", SampleBytes(14, 5)},
    };
    std::string archive = MakeArchive(files, true);
    std::string target = m_dir / "dups";
    ProcessResult r = RunWithPassphrase(archive, {"-C", target});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Records keep their own names where they can; a later duplicate takes
    // the next free number, and a file that clashes with a folder moves.
    EXPECT_EQ(ReadTree(target), (std::map<std::string, Bytes>{{"x.txt", SampleBytes(10, 1)},
                                                               {"x (3).txt", SampleBytes(11, 2)},
                                                               {"x (2).txt", SampleBytes(12, 3)},
                                                               {"d (2)", SampleBytes(13, 4)},
                                                               {"d/e", SampleBytes(14, 5)}}));
    EXPECT_NE(r.err.find("written as \"x (3).txt\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"d\" is also a folder"), std::string::npos) << r.err;
}

// Offset and length of record `index`'s ciphertext, walking from the end.
std::pair<uint64_t, uint64_t> CipherSpan(const Bytes& archive, std::size_t stubSize, std::size_t index) {
    auto le32 = [&](std::size_t at) {
        return uint32_t(archive[at]) | uint32_t(archive[at + 1]) << 8 | uint32_t(archive[at + 2]) << 16 |
               uint32_t(archive[at + 3]) << 24;
    };
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    std::size_t pos = archive.size() - 8;
    while (pos > stubSize) {
        uint32_t nameLength = le32(pos - 4);
        std::size_t bodyAt = pos - 4 - nameLength - 4;
        uint32_t body = le32(bodyAt);
        std::size_t record = bodyAt - body;
        uint32_t tokenLength = le32(record + 4);
        spans.insert(spans.begin(), {record + 12 + tokenLength, body - 12 - tokenLength});
        pos = record;
    }
    return spans.at(index);
}

TEST_F(UnsealerTest, DamagedCompressedDataIsCaughtAndNamed) {
    std::vector<SourceFile> files = {
        {"a.txt", SampleBytes(5000, 1)}, {"sub\\b.txt", SampleBytes(5000, 2)}, {"c.txt", SampleBytes(5000, 3)}};
    std::string archive = MakeArchive(files, true);
    const std::size_t stubSize = std::size_t(FileSize(RecipientProgram("Unsealer.exe")));
    Bytes bytes = ReadFileBytes(archive);
    auto [offset, length] = CipherSpan(bytes, stubSize, 1);
    ASSERT_GT(length, 16u);

    // Bytes spread over b.txt's ciphertext, one at a time.
    for (uint64_t at = offset; at < offset + length; at += 37) {
        Bytes damaged = bytes;
        damaged[at] ^= 0x10;
        std::string path = m_dir / "damaged.exe";
        WriteFileBytes(path, damaged);
        ::chmod(path.c_str(), 0755);
        ProcessResult t = RunWithPassphrase(path, {"-t"});
        ASSERT_EQ(t.signal, 0);
        ASSERT_EQ(t.exitCode, 2) << "byte " << at - offset << ": " << t.err;
        ASSERT_NE(t.err.find("\"sub/b.txt\" is damaged"), std::string::npos) << t.err;
    }

    // Extraction goes on with the other files; the damaged one leaves no
    // file, not even a temporary one.
    Bytes damaged = bytes;
    damaged[offset + length / 2] ^= 0x01;
    std::string path = m_dir / "damaged.exe";
    WriteFileBytes(path, damaged);
    std::string target = m_dir / "partial";
    ProcessResult r = RunWithPassphrase(path, {"-C", target});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("\"sub/b.txt\" is damaged"), std::string::npos) << r.err;
    EXPECT_EQ(ReadTree(target), (std::map<std::string, Bytes>{{"a.txt", SampleBytes(5000, 1)},
                                                               {"c.txt", SampleBytes(5000, 3)}}));
    for (auto& e : fs::recursive_directory_iterator(target))
        EXPECT_EQ(e.path().filename().string().find(".unsealing"), std::string::npos) << e.path();
}

// Records are read ahead of the one being written, so damage found in a
// record of several read pieces (or in one that is read in one piece) must
// still drop exactly that record, let the ones after it through intact, and
// be reported in record order.
TEST_P(UnsealerRoundTrip, DamagedRecordsAmongOthersAreReportedInOrder) {
    const bool compress = GetParam();
    std::vector<SourceFile> files = {{"a.txt", SampleBytes(5001, 1)},
                                     {"big\\one.bin", SampleBytes((1 << 20) + 3, 2)},
                                     {"mid\\c.txt", SampleBytes(3001, 3)},
                                     {"big\\two.bin", SampleBytes(700 * 1024 + 1, 4)},
                                     {"z.txt", SampleBytes(11, 5)}};
    std::string archive = MakeArchive(files, compress);
    const std::size_t stubSize = std::size_t(FileSize(RecipientProgram("Unsealer.exe")));
    Bytes bytes = ReadFileBytes(archive);
    // The last block of big\one.bin and of mid\c.txt: their padding (or, in
    // a compressed record without padding, the frame's checksum) no longer
    // holds. Stored data has nothing else to check; compressed big\two.bin
    // is also hit a quarter of the way in, where its frame goes wrong long
    // before its last piece is read.
    std::vector<std::size_t> hit = {1, 2};
    for (std::size_t record : hit) {
        auto [offset, length] = CipherSpan(bytes, stubSize, record);
        bytes[offset + length - 1] ^= 0x40;
    }
    if (compress) {
        auto [offset, length] = CipherSpan(bytes, stubSize, 3);
        bytes[offset + length / 4] ^= 0x40;
        hit.push_back(3);
    }
    std::string path = m_dir / "damaged.exe";
    WriteFileBytes(path, bytes);
    ::chmod(path.c_str(), 0755);

    auto expectInOrder = [&](const std::string& err, bool slashes) {
        std::size_t last = 0;
        for (std::size_t record : hit) {
            std::string name = files[record].archiveName;
            if (slashes) name = TreePath(name);
            std::size_t at = err.find("\"" + name + "\" is damaged");
            ASSERT_NE(at, std::string::npos) << name << ": " << err;
            EXPECT_GE(at, last) << name << " out of order: " << err;
            last = at;
        }
    };

    ProcessResult test = RunWithPassphrase(path, {"-t"});
    EXPECT_EQ(test.exitCode, 2) << test.err;
    expectInOrder(test.err, true);
    EXPECT_NE(test.err.find(std::to_string(hit.size()) + " of 5 files are damaged"), std::string::npos) << test.err;
    for (std::size_t i = 0; i < files.size(); ++i) {
        bool intact = std::find(hit.begin(), hit.end(), i) == hit.end();
        EXPECT_EQ(test.out.find("OK  " + TreePath(files[i].archiveName) + "\n") != std::string::npos, intact)
            << files[i].archiveName << ": " << test.out;
    }

    std::string target = m_dir / "partial";
    ProcessResult r = RunWithPassphrase(path, {"-C", target});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    expectInOrder(r.err, true);
    std::map<std::string, Bytes> expected;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (std::find(hit.begin(), hit.end(), i) == hit.end()) expected[TreePath(files[i].archiveName)] = files[i].data;
    EXPECT_EQ(ReadTree(target), expected);
    for (auto& e : fs::recursive_directory_iterator(target))
        EXPECT_EQ(e.path().filename().string().find(".unsealing"), std::string::npos) << e.path();
}

// Many files whose folders come, go and come back: each lands in its own
// folder, however the records alternate between them.
TEST_P(UnsealerRoundTrip, ManyFilesAcrossAlternatingFolders) {
    const bool compress = GetParam();
    const std::vector<std::string> folders = {"", "f0\\", "f0\\", "f1\\deep\\", "f0\\", "f1\\", "", "f1\\deep\\"};
    std::vector<SourceFile> files;
    for (uint32_t i = 0; i < 120; ++i)
        files.push_back({folders[i % folders.size()] + "file" + std::to_string(i) + ".bin", SampleBytes(i * 37 % 2000, i)});
    std::string archive = MakeArchive(files, compress);
    std::string target = m_dir / "many";
    ProcessResult r = RunWithPassphrase(archive, {"-C", target});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("120 files unsealed into " + target), std::string::npos) << r.out;
    EXPECT_EQ(ReadTree(target), ExpectedTree(files));
}

TEST_F(UnsealerTest, TruncatedOrFlippedArchivesNeverCrash) {
    std::string archive = MakeArchive({{"a.txt", SampleBytes(40, 1)}, {"d\\b.bin", SampleBytes(9, 2)}}, true);
    const std::size_t stubSize = std::size_t(FileSize(RecipientProgram("Unsealer.exe")));
    Bytes bytes = ReadFileBytes(archive);
    std::string path = m_dir / "bad.exe";

    // Cut anywhere in the appended part: the trailer is gone, so it is
    // damaged (or, cut back to the stub, holds nothing).
    for (std::size_t size = stubSize; size < bytes.size(); size += 3) {
        WriteFileBytes(path, Bytes(bytes.begin(), bytes.begin() + long(size)));
        ::chmod(path.c_str(), 0755);
        ProcessResult r = RunWithPassphrase(path, {"-t"});
        ASSERT_EQ(r.signal, 0) << size;
        ASSERT_EQ(r.exitCode, 2) << "cut to " << size << ": " << r.err;
    }

    // A flipped bit anywhere in the records or trailer: never a crash, and
    // nothing lands outside the target.
    TempDir parent;
    for (std::size_t at = stubSize; at < bytes.size(); ++at) {
        Bytes flipped = bytes;
        flipped[at] ^= uint8_t(1u << (at % 8));
        WriteFileBytes(path, flipped);
        ::chmod(path.c_str(), 0755);
        std::string target = parent / "t";
        ProcessResult r = RunWithPassphrase(path, {"-C", target});
        ASSERT_EQ(r.signal, 0) << at;
        ASSERT_TRUE(r.exitCode >= 0 && r.exitCode <= 3) << at << ": " << r.exitCode << " " << r.err;
        for (auto& e : fs::directory_iterator(parent.Path())) ASSERT_EQ(e.path().filename(), "t");
        fs::remove_all(target);
    }
}

TEST_F(UnsealerTest, BadUsageIsExit64) {
    std::string archive = MakeArchive({{"a", SampleBytes(3)}}, true);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"-l", "-t"}, {"-C"}, {"-x"}, {"--passphrase-file"}, {"-q"}, {"-l", "-q"}}) {
        ProcessResult r = Run(archive, args);
        EXPECT_EQ(r.exitCode, 64) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
    ProcessResult help = Run(archive, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--overwrite"), std::string::npos);
}

}  // namespace
}  // namespace lockvane::test
