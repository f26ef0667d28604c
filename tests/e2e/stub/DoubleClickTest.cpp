// The Windows archive double-clicked: started with no arguments as the only
// process on its own console, it asks for the passphrase there, unpacks
// into a folder beside itself named after it, says where, and keeps its
// window until Enter. Run under Wine by a small Windows program
// (DoubleClickDriver.exe) that plays the user on a pseudo console; archives
// are sealed by lockvane-cli for windows-x86_64, both formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "TestSupport.h"

namespace lockvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "correct horse 7";

// How a Windows program names a file of ours: Wine's drive Z: is "/".
std::string WindowsPath(const std::string& path) {
    std::string p = "Z:" + path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

class DoubleClickTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WindowsStubRuns()) GTEST_SKIP() << "double-click mode is the Windows stub's (the windows-x86_64: tests)";
        ASSERT_TRUE(fs::exists(Driver())) << Driver() << " is built with the Windows stub";
        WriteSampleFile(m_dir / "src/Holiday/beach.jpg", 300000, 1);
        WriteSampleFile(m_dir / "src/Holiday/notes \xC3\xA9t\xC3\xA9.txt", 2000, 2);
        WriteSampleFile(m_dir / "src/empty.txt", 0, 3);
        WriteFileText(m_dir / "registry", "[software\\Tessaly\\Lockvane]\n\"ExePath\"=\"" + BuiltProgram("Unsealer.exe") +
                                              "\"\n\"MergePath\"=\"" + BuiltProgram("Joiner.exe") + "\"\n");
    }

    static std::string Driver() { return BuiltProgram("windows-x86_64/tests/DoubleClickDriver.exe"); }

    // Seals src/ for Windows into `archive` (a path under m_dir).
    void Seal(const std::string& archive, const std::string& format) {
        fs::create_directories(fs::path(archive).parent_path());
        ProcessOptions o;
        o.env["LOCKVANE_REGISTRY"] = m_dir / "registry";
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        o.workingDirectory = m_dir / "src";
        ProcessResult r = RunProcess({BuiltProgram("lockvane-cli"), "encrypt", "--recipient", "windows-x86_64",
                                      "--format", format, "-o", archive, "Holiday", "empty.txt"},
                                     o);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Double-clicks `archive` and types `passphrase` when asked. The driver
    // prints the console's text and the archive's exit status.
    ProcessResult DoubleClick(const std::string& archive, const std::string& passphrase) {
        ProcessOptions o;
        o.unsetEnv.push_back("LOCKVANE_PASSPHRASE");
        o.workingDirectory = m_dir.Path();
        return RunRecipient({Driver(), WindowsPath(archive), passphrase}, o);
    }

    TempDir m_dir;
};

TEST_F(DoubleClickTest, UnpacksBesideTheArchiveAndWaitsForEnter) {
    struct Case {
        const char* format;
        const char* archive;  // under m_dir
        const char* folder;   // where the files must land
    };
    // (Only ASCII in the folder named on the console: Wine's C library
    // writes an unbuffered stream a byte at a time, and its console decodes
    // each write on its own, so a name's UTF-8 shows as replacement
    // characters there; the name on disk is what counts.)
    const Case cases[] = {
        {"classic", "mail/Holiday Photos.exe", "mail/Holiday Photos"},
        {"2", "inbox/R\xC3\xA9sum\xC3\xA9.EXE", "inbox/R\xC3\xA9sum\xC3\xA9"},
    };
    const std::map<std::string, Bytes> expected = {
        {"Holiday/beach.jpg", SampleBytes(300000, 1)},
        {"Holiday/notes \xC3\xA9t\xC3\xA9.txt", SampleBytes(2000, 2)},
        {"empty.txt", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string archive = m_dir / c.archive;
        const std::string folder = m_dir / c.folder;
        ASSERT_NO_FATAL_FAILURE(Seal(archive, c.format));
        ProcessResult r = DoubleClick(archive, kPassphrase);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // It says where before it starts and when it is done, on its own
        // console (the driver's copy of the screen), then waits for Enter.
        const std::string shown = WindowsPath(fs::path(folder).parent_path().string()) + "\\";
        const std::size_t says = r.out.find(" unpacks into " + shown);
        const std::size_t asks = r.out.find("Passphrase:");
        const std::size_t done = r.out.find("Your files are in " + shown);
        const std::size_t waits = r.out.find("Press Enter to close this window.");
        EXPECT_NE(says, std::string::npos) << r.out;
        EXPECT_NE(done, std::string::npos) << r.out;
        const std::string name = c.folder;
        if (std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
            EXPECT_NE(r.out.find(" unpacks into " + WindowsPath(folder) + "\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Your files are in " + WindowsPath(folder) + "\n"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(says < asks && asks < done && done < waits && waits != std::string::npos) << r.out;
        EXPECT_NE(r.out.find("exit code: 0\n"), std::string::npos) << r.out;
        // The passphrase is typed without echo.
        EXPECT_EQ(r.out.find(kPassphrase), std::string::npos) << r.out;
        EXPECT_EQ(ReadTree(folder), expected);
        // Nothing else appears beside the archive.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(fs::path(archive).parent_path()))
            beside.push_back(e.path().filename().string());
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{fs::path(folder).filename().string(),
                                                    fs::path(archive).filename().string()}));
    }
}

TEST_F(DoubleClickTest, AWrongPassphraseLeavesNothingBesideTheArchive) {
    for (const char* format : {"classic", "2"}) {
        SCOPED_TRACE(format);
        const std::string archive = m_dir / (std::string("wrong-") + format + "/Photos.exe");
        ASSERT_NO_FATAL_FAILURE(Seal(archive, format));
        ProcessResult r = DoubleClick(archive, "correct horse 8");
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("the passphrase is not correct; nothing was written"), std::string::npos) << r.out;
        // The message stays readable until Enter.
        EXPECT_NE(r.out.find("Press Enter to close this window."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Your files are in"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(fs::path(archive).parent_path() / "Photos"));
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(archive).parent_path()), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace lockvane::test
