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

const std::string kDataDir = std::string(LOCKVANE_SOURCE_DIR) + "/tests/data/";

// The inputs the frozen archives were sealed from (tests/data/README.md).
std::map<std::string, Bytes> FrozenInputs() {
    std::map<std::string, Bytes> files;
    std::string ten = "0123456789";
    files["a.txt"] = Bytes(ten.begin(), ten.end());
    files["empty.txt"] = {};
    Bytes odd(1025);
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = uint8_t((i * 7 + 3) % 251);
    files["Docs/Grüße/1025.bin"] = odd;
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Frozen archive text, line " + std::to_string(i) + "\n";
    files["Ünïcödé ☃.txt"] = Bytes(text.begin(), text.end());
    return files;
}

struct FrozenCase {
    const char* file;
    const char* passphrase;
    std::vector<std::string> items;
    bool compressed;
};

const FrozenCase kCases[] = {
    {"stored-one-10-byte-file-6-char-passphrase.bin", "secret", {"a.txt"}, false},
    {"stored-empty-file-utf8-name-1025-bytes-in-subfolder.bin", "nine-char",
     {"Docs", "empty.txt", "Ünïcödé ☃.txt"}, false},
    {"compressed-empty-file-utf8-name-1025-bytes-in-subfolder.bin", "a longer passphrase, 33 bytes!!!!",
     {"Docs", "empty.txt", "Ünïcödé ☃.txt"}, true},
};

void PrintTo(const FrozenCase& c, std::ostream* os) { *os << c.file; }

// The files an archive sealed from `items` gives back.
std::map<std::string, Bytes> ExpectedTree(const FrozenCase& c) {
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
    Bytes archive = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe"));
    Bytes frozen = test::ReadFileBytes(kDataDir + c.file);
    ASSERT_FALSE(frozen.empty());
    archive.insert(archive.end(), frozen.begin(), frozen.end());
    const std::string path = dir / "archive.exe";
    test::WriteFileBytes(path, archive);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);

    test::ProcessResult tested = Run({path, "-t"}, c.passphrase);
    EXPECT_EQ(tested.exitCode, 0) << tested.err;
    test::ProcessResult wrong = Run({path, "-t"}, std::string(c.passphrase) + "x");
    EXPECT_EQ(wrong.exitCode, 1) << wrong.err;

    test::ProcessResult extracted = Run({path, "-C", dir / "out"}, c.passphrase);
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_EQ(test::ReadTree(dir / "out"), ExpectedTree(c));
}

TEST_P(FrozenArchive, TheCurrentWriterMakesTheSameBytes) {
    const FrozenCase& c = GetParam();
    // zstd's output is only stable within one version.
    if (c.compressed && ZSTD_versionNumber() != 10504)
        GTEST_SKIP() << "compressed bytes are pinned for zstd 1.5.4, this is " << ZSTD_versionString();
    for (const auto& [name, bytes] : FrozenInputs()) {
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
    const std::size_t stubSize = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe")).size();
    ASSERT_GT(archive.size(), stubSize);
    Bytes records(archive.begin() + std::ptrdiff_t(stubSize), archive.end());
    EXPECT_EQ(records, test::ReadFileBytes(kDataDir + c.file));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FrozenArchive, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrozenCase>& info) {
                             return std::string(info.param.compressed ? "Compressed" : "Stored") +
                                    std::to_string(info.index);
                         });

}  // namespace
}  // namespace lockvane
