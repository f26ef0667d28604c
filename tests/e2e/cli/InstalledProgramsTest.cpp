// lockvane-cli with a stale or wrong stub or merger registered in the
// settings file: a file that is not our program of this version is never
// sealed into an archive. The one installed beside the front end takes its
// place (said on standard error), and when there is none, the run fails
// naming what it tried and the settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "TestSupport.h"
#include "format/ProgramMarker.h"
#include "platform/RegistryFile.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::ProcessResult;
namespace fs = std::filesystem;

// Every seal and every extraction in this file uses this one passphrase, passed through
// LOCKVANE_PASSPHRASE.
const char* kPassphrase = "correct horse";

// `program`'s bytes with the first `from` replaced by `to` (same length).
Bytes Patched(const std::string& program, const std::string& from, const std::string& to) {
    // Returns the program's bytes with the first match of `from` overwritten. The bytes are not
    // resized, so `to` must be as long as `from`. Both callers keep to this: "formats=classic" and
    // "formats=zzzzzzz" are both 15 characters.
    Bytes bytes = test::ReadFileBytes(test::BuiltProgram(program));
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    // A missing match is recorded as a failure, and the bytes come back unchanged.
    EXPECT_NE(at, bytes.end());
    // Only the first match is patched. Any later copy of the same text in the program stays as it
    // was.
    if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
    return bytes;
}

// Turns every character except the dots into '0'. The result keeps the length and the dot
// positions of LOCKVANE_VERSION, which Patched needs for an in-place swap. The caller asserts it
// really is older, which fails if the version is already all zeros.
std::string OlderVersion() {
    std::string v = LOCKVANE_VERSION;
    for (char& c : v)
        if (c != '.') c = '0';
    return v;
}

void WriteProgram(const std::string& path, const Bytes& bytes) {
    // Registered programs must be runnable, so the file is made executable. A failed ASSERT here
    // ends only this helper, not the calling test.
    test::WriteFileBytes(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class InstalledProgramsTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder holding the input tree, the archives, the settings file and
    // any lone front end.
    test::TempDir dir;

    void SetUp() override {
        test::WriteSampleFile(dir / "in/a.bin", 3000, 1);
        fs::create_directories(dir / "out");
    }
    // Overwrites the whole settings file, so only the values given in this call are present. An
    // empty path leaves its value out entirely.
    void Register(const std::string& exePath, const std::string& mergePath) {
        std::string text = "[software\\Tessaly\\Lockvane]\n";
        if (!exePath.empty()) text += "\"ExePath\"=\"" + exePath + "\"\n";
        if (!mergePath.empty()) text += "\"MergePath\"=\"" + mergePath + "\"\n";
        test::WriteFileText(dir / "registry", text);
    }
    // Reads a value back from the settings file, or returns "" if it is absent. The +4 skips the
    // two quotes, the '=' and the opening quote. For "ExePath" that is 7+4=11 characters past the
    // match, which lands on the first character of the path.
    std::string Registered(const std::string& valueName) {
        std::string text;
        for (uint8_t b : test::ReadFileBytes(dir / "registry")) text += char(b);
        auto at = text.find("\"" + valueName + "\"=\"");
        if (at == std::string::npos) return {};
        at += valueName.size() + 4;
        return text.substr(at, text.find('"', at) - at);
    }
    // The front end reads its registrations from the test's own settings file, set through
    // LOCKVANE_REGISTRY. Relative paths resolve inside the test folder. `more` is appended after
    // the input folder.
    ProcessResult Encrypt(const std::string& cli, const std::string& archive, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {cli, "encrypt", "-o", archive, dir / "in"};
        args.insert(args.end(), more.begin(), more.end());
        test::ProcessOptions o;
        o.env["LOCKVANE_REGISTRY"] = dir / "registry";
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        o.workingDirectory = dir.Path();
        return test::RunProcess(args, o);
    }
    // The archive opens with the real stub and gives the input back.
    void ExpectArchiveWorks(const std::string& archive) {
        test::ProcessOptions o;
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        // The archive is itself the program that runs here. -C extracts into dir/back, and the
        // tree comes back as in/a.bin.
        ProcessResult x = test::RunProcess({archive, "-C", dir / "back"}, o);
        ASSERT_EQ(x.exitCode, 0) << x.err;
        EXPECT_EQ(test::ReadFileBytes(dir / "back/in/a.bin"), test::ReadFileBytes(dir / "in/a.bin"));
        // Removed so the next case in a loop extracts into an empty folder.
        fs::remove_all(dir / "back");
    }
    // lockvane-cli alone in a folder (with `beside` next to it): what it
    // finds installed beside itself is only what the case puts there.
    std::string LoneCli(const std::vector<std::string>& beside) {
        // The front end in the build folder has the built stub and merger beside it. A copy in
        // dir/lone sees only what `beside` copies there, so a missing fallback can be tested.
        fs::create_directories(dir / "lone");
        WriteProgram(dir / "lone/lockvane-cli", test::ReadFileBytes(test::BuiltProgram("lockvane-cli")));
        for (const std::string& name : beside)
            WriteProgram(dir / ("lone/" + name), test::ReadFileBytes(test::BuiltProgram(name)));
        return dir / "lone/lockvane-cli";
    }
};

TEST_F(InstalledProgramsTest, AnUnusableRegisteredStubIsReplacedByTheInstalledOne) {
    const std::string older = OlderVersion();
    // If this were not older, old.exe would carry the current version and would not be refused.
    ASSERT_LT(CompareVersions(older, LOCKVANE_VERSION), 0);
    test::WriteFileText(dir / "text.exe", "STUB-PROGRAM");
    // The real stub with only its version text changed, so it is otherwise a genuine program.
    WriteProgram(dir / "old.exe", Patched("Unsealer.exe", "version=" LOCKVANE_VERSION, "version=" + older));
    // Likewise genuine, but its formats entry no longer names classic.
    WriteProgram(dir / "future.exe", Patched("Unsealer.exe", "formats=classic", "formats=zzzzzzz"));
    // A real executable that is not ours.
    WriteProgram(dir / "sh.exe", test::ReadFileBytes("/bin/sh"));
    // A folder named like a program, for the "not a regular file" reason.
    fs::create_directories(dir / "folder.exe");
    struct Case {
        std::string registered;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "text.exe", "it is not a Lockvane program"},
        {dir / "sh.exe", "it is not a Lockvane program"},
        {dir / "old.exe", "older than this program"},
        {dir / "future.exe", "it does not read the classic archive format"},
        {test::BuiltProgram("Joiner.exe"), "it is the Lockvane merger, not the stub"},
        {dir / "folder.exe", "it is not a regular file"},
        {dir / "gone/Unsealer.exe", "it does not exist"},
    };
    // The replacement is reported and stored as a resolved path, so the expectation is resolved
    // too.
    const std::string installed = fs::canonical(test::BuiltProgram("Unsealer.exe"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registered);
        // The merger stays usable in every case, so only the stub is replaced.
        Register(c.registered, test::BuiltProgram("Joiner.exe"));
        // Numbered names keep each case's archive apart in out/.
        const std::string archive = dir / ("out/" + std::to_string(++n) + ".exe");
        ProcessResult r = Encrypt(test::BuiltProgram("lockvane-cli"), archive);
        // A stub that is replaced is not an error: the run still succeeds.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("the registered Unsealer.exe (" + c.registered + ") is not used: "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("instead: " + installed + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(Registered("ExePath"), installed);
        EXPECT_EQ(Registered("MergePath"), test::BuiltProgram("Joiner.exe"));  // usable: left alone
        ExpectArchiveWorks(archive);
    }
}

// Only the merger is bad here. A split is asked for so the merger is actually copied into the
// output.
TEST_F(InstalledProgramsTest, AnUnusableRegisteredMergerIsReplacedAndTheSplitRejoins) {
    test::WriteFileText(dir / "text.exe", "MERGER-PROGRAM");
    Register(test::BuiltProgram("Unsealer.exe"), dir / "text.exe");
    ProcessResult r = Encrypt(test::BuiltProgram("lockvane-cli"), dir / "out/EncryptionArchive.exe",
                              {"-d", dir / "out", "--split-size", "1", "--split-name", "p"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the registered Joiner.exe (" + (dir / "text.exe") + ") is not used: it is not a Lockvane "
                         "program"),
              std::string::npos)
        << r.err;
    // The stored replacement is the resolved path of the merger beside the front end.
    EXPECT_EQ(Registered("MergePath"), fs::canonical(test::BuiltProgram("Joiner.exe")).string());
    // Running the merger rejoins the pieces into EncryptionArchive.exe before it is opened.
    ProcessResult j = test::RunProcess({dir / "out/PieceJoiner.exe"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    ExpectArchiveWorks(dir / "out/EncryptionArchive.exe");
}

TEST_F(InstalledProgramsTest, UsableRegisteredProgramsAreKeptQuietly) {
    // Our own programs of this version elsewhere (another install prefix).
    WriteProgram(dir / "other/Unsealer.exe", test::ReadFileBytes(test::BuiltProgram("Unsealer.exe")));
    WriteProgram(dir / "other/Joiner.exe", test::ReadFileBytes(test::BuiltProgram("Joiner.exe")));
    // Copies of this version's programs, registered outside the build folder.
    Register(dir / "other/Unsealer.exe", dir / "other/Joiner.exe");
    ProcessResult r = Encrypt(test::BuiltProgram("lockvane-cli"), dir / "out/a.exe");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Usable registrations draw no message at all, and the paths stay exactly as written.
    EXPECT_EQ(r.err.find("registered"), std::string::npos) << r.err;
    EXPECT_EQ(Registered("ExePath"), dir / "other/Unsealer.exe");
    EXPECT_EQ(Registered("MergePath"), dir / "other/Joiner.exe");
    ExpectArchiveWorks(dir / "out/a.exe");
}

// The bad program's counterpart is the only one placed beside the lone front end, so the bad one
// has no fallback.
TEST_F(InstalledProgramsTest, WithNeitherUsableTheRunFailsNamingWhatItTriedAndTheSettingsFile) {
    test::WriteFileText(dir / "text.exe", "NOT-A-PROGRAM");
    struct Case {
        const char* what;
        std::vector<std::string> beside;  // installed beside the lone lockvane-cli
        bool stubBad;
        std::string jobMessage;
        const char* valueName;
        const char* programName;
    };
    const Case cases[] = {
        {"stub", {"Joiner.exe"}, true, "Encryption: Problem in finding the decryption archive", "ExePath",
         "Unsealer.exe"},
        {"merger", {"Unsealer.exe"}, false, "Encryption: Problem in finding the Merge archive", "MergePath",
         "Joiner.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case placed beside the lone front end.
        fs::remove_all(dir / "lone");
        const std::string cli = LoneCli(c.beside);
        Register(c.stubBad ? dir / "text.exe" : test::BuiltProgram("Unsealer.exe"),
                 c.stubBad ? test::BuiltProgram("Joiner.exe") : dir / "text.exe");
        ProcessResult r = Encrypt(cli, dir / "out/a.exe");
        // Exit code 3 is what both failing runs here report.
        EXPECT_EQ(r.exitCode, 3) << r.err;
        // The message lists each path tried with its reason, then names the settings value and the
        // file to mend.
        const std::string expected = c.jobMessage + "\nlockvane-cli: tried " + (dir / "text.exe") +
                                     ": it is not a Lockvane program; and " + (dir / "lone/") + c.programName +
                                     ": it does not exist (the \"" + c.valueName + "\" value in " +
                                     (dir / "registry") + ")\n";
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
        // Nothing is written when the run fails.
        EXPECT_FALSE(fs::exists(dir / "out/a.exe"));
        // The registration is left as it was for the user to mend.
        EXPECT_EQ(Registered(c.valueName), dir / "text.exe");
    }
}

// No Register call is made, so the settings file does not exist before the run.
TEST_F(InstalledProgramsTest, NothingRegisteredAndNothingInstalledFailsTheSameWay) {
    const std::string cli = LoneCli({});
    ProcessResult r = Encrypt(cli, dir / "out/a.exe");
    // With no registration and nothing beside it, the run fails like the cases above, naming only
    // the path beside the front end.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("Encryption: Problem in finding the decryption archive\nlockvane-cli: tried " +
                         (dir / "lone/Unsealer.exe") + ": it does not exist (the \"ExePath\" value in " +
                         (dir / "registry") + ")\n"),
              std::string::npos)
        << r.err;
    // As before, the front end registers what it looked for.
    EXPECT_EQ(Registered("ExePath"), dir / "lone/Unsealer.exe");
}

}  // namespace
}  // namespace lockvane
