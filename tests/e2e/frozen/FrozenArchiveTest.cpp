// Archives made by an earlier build, kept byte for byte in tests/data: the
// current stub must open them, and the current writer must make them again
// from the same inputs. Either failing means the archive format changed, and
// archives already sent (or stubs already received) would stop working.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <zstd.h>

#include "TestSupport.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::TempDir;
namespace fs = std::filesystem;

// The frozen payloads are read from the source tree, not the build tree.
const std::string kDataDir = std::string(LOCKVANE_SOURCE_DIR) + "/tests/data/";

// The inputs the frozen archives were sealed from (tests/data/README.md).
std::map<std::string, Bytes> FrozenInputs() {
    // Every file the frozen archives were sealed from. Each case selects some of them through
    // `items`.
    std::map<std::string, Bytes> files;
    std::string ten = "0123456789";
    files["a.txt"] = Bytes(ten.begin(), ten.end());
    files["empty.txt"] = {};
    Bytes odd(1025);
    // A deterministic pattern. For example, i=0 gives 3, i=1 gives 10, and i=36 gives 255%251=4.
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = uint8_t((i * 7 + 3) % 251);
    files["Docs/Grüße/1025.bin"] = odd;
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Frozen archive text, line " + std::to_string(i) + "\n";
    files["Ünïcödé ☃.txt"] = Bytes(text.begin(), text.end());
    return files;
}

// One frozen payload: the passphrase it was sealed with, the top-level inputs given to the writer,
// and whether it was compressed.
struct FrozenCase {
    const char* file;
    const char* passphrase;
    std::vector<std::string> items;
    bool compressed;
};

// The file names describe each case, and the passphrases are the ones the payloads were sealed
// with. Changing any field makes a case fail.
const FrozenCase kCases[] = {
    {"stored-one-10-byte-file-6-char-passphrase.bin", "secret", {"a.txt"}, false},
    {"stored-empty-file-utf8-name-1025-bytes-in-subfolder.bin", "nine-char",
     {"Docs", "empty.txt", "Ünïcödé ☃.txt"}, false},
    {"compressed-empty-file-utf8-name-1025-bytes-in-subfolder.bin", "a longer passphrase, 33 bytes!!!!",
     {"Docs", "empty.txt", "Ünïcödé ☃.txt"}, true},
};

// Makes googletest print a case as its file name.
void PrintTo(const FrozenCase& c, std::ostream* os) { *os << c.file; }

// The files an archive sealed from `items` gives back.
std::map<std::string, Bytes> ExpectedTree(const FrozenCase& c) {
    // An item matches itself and everything under it. "Docs" selects Docs/Grüße/1025.bin, while
    // the first case's "a.txt" selects only a.txt.
    std::map<std::string, Bytes> all = FrozenInputs(), expected;
    for (const std::string& item : c.items)
        for (const auto& [name, bytes] : all)
            if (name == item || name.rfind(item + "/", 0) == 0) expected[name] = bytes;
    return expected;
}

class FrozenArchive : public ::testing::TestWithParam<FrozenCase> {
protected:
    TempDir dir;

    test::ProcessResult Run(const std::vector<std::string>& argv, const std::string& passphrase) {
        test::ProcessOptions o;
        o.env["LOCKVANE_PASSPHRASE"] = passphrase;
        o.env["LOCKVANE_REGISTRY"] = dir / "registry";
        o.workingDirectory = dir.Path();
        return test::RunProcess(argv, o);
    }
};

TEST_P(FrozenArchive, TheCurrentStubGivesBackEveryFile) {
    const FrozenCase& c = GetParam();
    // A runnable archive is the current stub's bytes followed by the frozen payload, exactly as
    // the writer lays them out.
    Bytes archive = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe"));
    Bytes frozen = test::ReadFileBytes(kDataDir + c.file);
    ASSERT_FALSE(frozen.empty());
    archive.insert(archive.end(), frozen.begin(), frozen.end());
    const std::string path = dir / "archive.exe";
    test::WriteFileBytes(path, archive);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);

    test::ProcessResult tested = Run({path, "-t"}, c.passphrase);
    EXPECT_EQ(tested.exitCode, 0) << tested.err;
    // One extra character in the passphrase must be refused with exit code 1.
    test::ProcessResult wrong = Run({path, "-t"}, std::string(c.passphrase) + "x");
    EXPECT_EQ(wrong.exitCode, 1) << wrong.err;

    test::ProcessResult extracted = Run({path, "-C", dir / "out"}, c.passphrase);
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    // Only the selected inputs may come back, with nothing extra.
    EXPECT_EQ(test::ReadTree(dir / "out"), ExpectedTree(c));
}

TEST_P(FrozenArchive, TheCurrentWriterMakesTheSameBytes) {
    const FrozenCase& c = GetParam();
    // zstd's output is only stable within one version.
    if (c.compressed && ZSTD_versionNumber() != 10504)
        GTEST_SKIP() << "compressed bytes are pinned for zstd 1.5.4, this is " << ZSTD_versionString();
    for (const auto& [name, bytes] : FrozenInputs()) {
        // All inputs are written, but only c.items are passed to the writer.
        fs::create_directories(fs::path(dir / ("in/" + name)).parent_path());
        test::WriteFileBytes(dir / ("in/" + name), bytes);
    }
    fs::create_directories(dir / "out");
    std::vector<std::string> argv = {test::BuiltProgram("lockvane-cli"), "encrypt", "-d", dir / "out"};
    if (!c.compressed) argv.push_back("--no-compress");
    for (const std::string& item : c.items) argv.push_back(dir / ("in/" + item));
    test::ProcessResult sealed = Run(argv, c.passphrase);
    ASSERT_EQ(sealed.exitCode, 0) << sealed.err;

    Bytes archive = test::ReadFileBytes(dir / "out/EncryptionArchive.exe");
    // The payload is what follows the stub, so the stub's size is the offset at which to cut.
    const std::size_t stubSize = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe")).size();
    ASSERT_GT(archive.size(), stubSize);
    Bytes records(archive.begin() + std::ptrdiff_t(stubSize), archive.end());
    EXPECT_EQ(records, test::ReadFileBytes(kDataDir + c.file));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FrozenArchive, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrozenCase>& info) {
                             // Names such as Stored0, Stored1 and Compressed2. The index comes
                             // from kCases' order.
                             return std::string(info.param.compressed ? "Compressed" : "Stored") +
                                    std::to_string(info.index);
                         });

// Format-2 payloads sealed by an earlier build (tests/data/README.md): the
// current stub must give back every entry with its type, mode and time.
namespace format2 {

// A frozen format-2 payload and the passphrase it was sealed with.
struct FrozenFormat2Case {
    const char* file;
    const char* passphrase;
};

void PrintTo(const FrozenFormat2Case& c, std::ostream* os) { *os << c.file; }

const FrozenFormat2Case kFormat2Cases[] = {
    {"format2-stored-tree.bin", "frozen format two"},
    {"format2-compressed-tree.bin", "a second frozen passphrase, longer than 56 bytes: no limit here"},
};

// One entry the format-2 payloads must give back. The mode is compared with the low 12 permission
// bits, and links are given mode 0.
struct FrozenEntry {
    const char* name;
    char type;  // 'D' folder, 'F' file, 'L' link
    mode_t mode;
    std::string content;  // files: the bytes; links: the target
};

// The order matters: entry i is expected to have the time 1700000000 + 3600*i seconds and 1000*i
// nanoseconds, so reordering this list breaks the time checks.
std::vector<FrozenEntry> FrozenFormat2Entries() {
    std::string odd(1025, '\0');
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = char((i * 7 + 3) % 251);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Frozen archive text, line " + std::to_string(i) + "\n";
    return {
        {"Docs", 'D', 0755, ""},
        {"Docs/Empty", 'D', 0700, ""},
        {"Docs/id_key", 'F', 0600, "private key material\n"},
        {"Docs/1025.bin", 'F', 0644, odd},
        {"Docs/latest", 'L', 0, "../run.sh"},
        {"run.sh", 'F', 0755, "#!/bin/sh\necho hello\n"},
        {"back\\slash.txt", 'F', 0644, text},
        {"empty", 'F', 0640, ""},
    };
}

class FrozenFormat2Archive : public ::testing::TestWithParam<FrozenFormat2Case> {
protected:
    TempDir dir;

    test::ProcessResult Run(const std::vector<std::string>& argv, const std::string& passphrase) {
        test::ProcessOptions o;
        o.env["LOCKVANE_PASSPHRASE"] = passphrase;
        o.workingDirectory = dir.Path();
        return test::RunProcess(argv, o);
    }
};

TEST_P(FrozenFormat2Archive, TheCurrentStubGivesBackEveryEntry) {
    const FrozenFormat2Case& c = GetParam();
    Bytes archive = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe"));
    const Bytes frozen = test::ReadFileBytes(kDataDir + c.file);
    ASSERT_FALSE(frozen.empty());
    archive.insert(archive.end(), frozen.begin(), frozen.end());
    const std::string path = dir / "archive.exe";
    test::WriteFileBytes(path, archive);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);

    test::ProcessResult tested = Run({path, "-t"}, c.passphrase);
    EXPECT_EQ(tested.exitCode, 0) << tested.err;
    // Of the 8 entries, 5 are files, and only those are counted as checked.
    EXPECT_NE(tested.out.find("5 files checked, all intact"), std::string::npos) << tested.out;
    test::ProcessResult wrong = Run({path, "-t"}, std::string(c.passphrase) + "x");
    EXPECT_EQ(wrong.exitCode, 1) << wrong.err;
    test::ProcessResult listed = Run({path, "-l"}, c.passphrase);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("5 files, 2 folders and 1 link"), std::string::npos) << listed.out;

    const std::string out = dir / "out";
    test::ProcessResult extracted = Run({path, "-C", out}, c.passphrase);
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    std::size_t count = 0;
    // Counts every extracted entry, so anything extra or missing shows up as a count mismatch.
    for (auto& e : fs::recursive_directory_iterator(out)) {
        (void)e;
        ++count;
    }
    const auto entries = FrozenFormat2Entries();
    EXPECT_EQ(count, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FrozenEntry& e = entries[i];
        SCOPED_TRACE(e.name);
        const std::string at = out + "/" + e.name;
        struct stat st {};
        // lstat does not follow links, so Docs/latest is checked as a link, not as run.sh.
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000 + 3600 * int64_t(i));
        EXPECT_EQ(st.st_mtim.tv_nsec, long(1000 * i));
        switch (e.type) {
            case 'D':
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                // The 07777 mask keeps the permission, set-id and sticky bits and drops the type
                // bits.
                EXPECT_EQ(st.st_mode & 07777, e.mode);
                break;
            case 'F': {
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, e.mode);
                const Bytes bytes = test::ReadFileBytes(at);
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), e.content);
                break;
            }
            // Only 'L' entries reach this branch. The target must come back as written,
            // "../run.sh", without being resolved.
            default:
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(fs::read_symlink(at).string(), e.content);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FrozenFormat2Archive, ::testing::ValuesIn(kFormat2Cases),
                         [](const ::testing::TestParamInfo<FrozenFormat2Case>& info) {
                             // Index 0 is the stored payload and index 1 the compressed one,
                             // following kFormat2Cases' order.
                             return std::string(info.index == 0 ? "Stored" : "Compressed");
                         });

}  // namespace format2

}  // namespace
}  // namespace lockvane
