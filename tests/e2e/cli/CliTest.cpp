// lockvane-cli run as a process: encrypt a tree, let the archive itself give
// it back, split and rejoin, upload to a real server, and every rejection
// with its message and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FtpServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::ProcessResult;
using test::TempDir;
namespace fs = std::filesystem;

// Each test runs the built command-line program as a child process through the fixture's Cli
// helper. Cli points the program at a settings file inside the fixture's temporary folder and
// supplies the shared passphrase. The tests then check the exit status, the text on standard
// output and error, and the files left behind. SetUp rebuilds the same source tree before every
// test, so tests share nothing beyond that folder. Archives are checked by running them directly
// through Unseal, uploads go to a test server started inside the test, and the prompt test answers
// the program on a pseudo-terminal.
const char* kPassphrase = "correct horse";

// The test server answers a finished upload before it has closed (and so
// flushed) the file it wrote, most visibly over TLS under load: wait a
// little for its copy to settle. A copy that is wrong stays wrong and
// still fails.
Bytes ServerCopy(const std::string& path, const Bytes& expected) {
    // Reads at most 101 times with 50 ms between reads, about five seconds in all, and stops as
    // soon as the copy matches. Whatever it read last is returned, so the caller's comparison
    // reports a real mismatch.
    Bytes copy = test::ReadFileBytes(path);
    for (int i = 0; i < 100 && copy != expected; ++i) {
        ::usleep(50 * 1000);
        copy = test::ReadFileBytes(path);
    }
    return copy;
}

class CliTest : public ::testing::Test {
protected:
    // A fresh temporary folder for each test. Relative paths in Cli runs resolve against it, and
    // the settings file lives inside it.
    TempDir dir;

    void SetUp() override {
        // A tree with the awkward cases: empty and block-sized files,
        // nested folders, spaces and UTF-8 in names, a hidden file, and a
        // file large enough to be read ahead and written while it is built.
        test::WriteSampleFile(dir / "src/empty.txt", 0);
        test::WriteSampleFile(dir / "src/one.bin", 1, 2);
        // The 1024-byte and 1025-byte files sit on and just past a 1 KiB boundary.
        test::WriteSampleFile(dir / "src/block.bin", 1024, 3);
        test::WriteSampleFile(dir / "src/deep/er/odd size.bin", 1025, 4);
        test::WriteSampleFile(dir / "src/deep/.hidden", 77, 5);
        // (9 << 20) + 5 is 9,437,189 bytes, five bytes past 9 MiB.
        test::WriteSampleFile(dir / "src/Ünïcødé/größe.dat", (9 << 20) + 5, 6);
        std::string text;
        // The 4000 near-identical lines give notes.txt the redundancy that makes the compressed
        // archive smaller in the first test.
        for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a compressible file\n";
        test::WriteFileText(dir / "src/notes.txt", text);
        // single.bin sits outside src so tests can encrypt one file on its own. out exists from
        // the start so tests can check it is still empty after a refusal.
        test::WriteSampleFile(dir / "single.bin", 5000, 7);
        fs::create_directories(dir / "out");
    }

    // Prepends the built program's path as argv[0]. The settings-file variable is set with
    // operator[], so it always points into the fixture folder even if the caller passes one. The
    // passphrase uses emplace, so a caller's value, blank or oversized, wins over kPassphrase.
    ProcessResult Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      std::optional<std::string> input = std::nullopt) {
        args.insert(args.begin(), test::BuiltProgram("lockvane-cli"));
        test::ProcessOptions o;
        o.env = std::move(env);
        o.env["LOCKVANE_REGISTRY"] = dir / "registry";
        o.env.emplace("LOCKVANE_PASSPHRASE", kPassphrase);
        o.stdinText = std::move(input);
        o.workingDirectory = dir.Path();
        return test::RunProcess(args, o);
    }

    // Runs the archive itself as the program, with the archive path first and args after it. Only
    // the passphrase variable is set and no working directory is given, so callers pass absolute
    // paths.
    ProcessResult Unseal(const std::string& archive, std::vector<std::string> args) {
        args.insert(args.begin(), archive);
        test::ProcessOptions o;
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        return test::RunProcess(args, o);
    }
};

TEST_F(CliTest, EncryptedTreeComesBackFromTheArchiveCompressedOrStored) {
    // One run with compression and one with --no-compress, writing c.exe and s.exe, so the size
    // check after the loop has both.
    for (bool compress : {true, false}) {
        std::string archive = dir / (compress ? "out/c.exe" : "out/s.exe");
        std::vector<std::string> args = {"encrypt", "-d", dir / "out", "-o", archive, "src", "single.bin"};
        if (!compress) args.push_back("--no-compress");
        ProcessResult r = Cli(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "Lockvane: Encrypted successfully\n");
        // The owner-execute bit must be set, because Unseal runs the archive directly.
        struct stat st {};
        ASSERT_EQ(::stat(archive.c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);

        std::string target = dir / (compress ? "back-c" : "back-s");
        // -C names the folder to restore into. The items come back under their relative names, so
        // src and single.bin are compared beneath target.
        ProcessResult x = Unseal(archive, {"-C", target});
        ASSERT_EQ(x.exitCode, 0) << x.err;
        EXPECT_EQ(test::ReadTree(target + "/src"), test::ReadTree(dir / "src"));
        EXPECT_EQ(test::ReadFileBytes(target + "/single.bin"), test::ReadFileBytes(dir / "single.bin"));
    }
    // Both archives hold the same inputs, so only compression of the repetitive notes file can
    // make c.exe smaller.
    EXPECT_LT(fs::file_size(dir / "out/c.exe"), fs::file_size(dir / "out/s.exe"));
}

TEST_F(CliTest, ArchivesOfTheSameInputsAreIdentical) {
    // Two separate runs with the same inputs and passphrase must give byte-identical archives.
    // Nothing in the output may therefore depend on the time or a fresh random value.
    ASSERT_EQ(Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/1.exe", "src"}).exitCode, 0);
    ASSERT_EQ(Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/2.exe", "src"}).exitCode, 0);
    EXPECT_EQ(test::ReadFileBytes(dir / "out/1.exe"), test::ReadFileBytes(dir / "out/2.exe"));
}

TEST_F(CliTest, SplitPiecesRejoinIntoTheUnsplitArchive) {
    // The unsplit archive is the reference the rejoined pieces must equal, which relies on the
    // output being reproducible.
    ASSERT_EQ(Cli({"encrypt", "-d", dir / "out", "-o", dir / "whole.exe", "src"}).exitCode, 0);
    fs::create_directories(dir / "pieces");
    // With --split-size 700 and --split-name part, pieces are numbered from 1 as 1_part.exe, and
    // no whole archive is written beside them.
    ProcessResult r = Cli({"encrypt", "-d", dir / "pieces", "--split-size", "700", "--split-name", "part", "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "pieces/EncryptionArchive.exe"));
    ASSERT_TRUE(fs::exists(dir / "pieces/1_part.exe"));
    // The joiner runs with no arguments or working directory and is expected to rebuild
    // EncryptionArchive.exe in the pieces folder.
    ProcessResult j = test::RunProcess({dir / "pieces/PieceJoiner.exe"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "pieces/EncryptionArchive.exe"), test::ReadFileBytes(dir / "whole.exe"));
}

TEST_F(CliTest, RejectionsAndTheirExitStatus) {
    // An empty err means only the exit status is checked. Those are the command-line mistakes,
    // which all exit 64.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        std::string err;
    };
    const std::string out = dir / "out";
    // The missing-item message names dir/nothing-here although the argument was relative, so items
    // are resolved against the working directory before the check.
    const Case cases[] = {
        {"blank passphrase", {"encrypt", "-d", out, "src"}, {{"LOCKVANE_PASSPHRASE", "   "}}, 1,
         "Encryption: Password should not be empty\n"},
        {"short passphrase", {"encrypt", "-d", out, "src"}, {{"LOCKVANE_PASSPHRASE", "five5"}}, 1,
         "Tessaly Lockvane: Password should be a minimum of 6 characters.\n"},
        {"empty destination", {"encrypt", "-d", " ", "src"}, {}, 1,
         "Encryption: Destination path should not be empty\n"},
        {"destination is a file", {"encrypt", "-d", dir / "single.bin", "src"}, {}, 1,
         "Encryption: Please choose the correct destination path\n"},
        {"missing item", {"encrypt", "-d", out, "nothing-here"}, {}, 1,
         "Lockvane: " + (dir / "nothing-here") + " is not present and hence unable to encrypt\n"},
        {"no items", {"encrypt", "-d", out}, {}, 64, ""},
        {"split without a name", {"encrypt", "-d", out, "--split-size", "5", "src"}, {}, 64, ""},
        {"split and ftp", {"encrypt", "-d", out, "--split-size", "5", "--split-name", "p", "--ftp", "src"}, {}, 64, ""},
        {"unknown command", {"decrypt"}, {}, 64, ""},
    };
    for (const Case& c : cases) {
        // A case's env is merged into Cli's environment. Because the passphrase is emplaced, a
        // case's own passphrase replaces the default.
        ProcessResult r = Cli(c.args, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.what;
        }
    }
    // No refusal may leave a file in out, not even a partial archive.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(CliTest, ExistingArchiveNeedsOverwrite) {
    // Seven bytes of text occupy the default archive name.
    test::WriteFileText(dir / "out/EncryptionArchive.exe", "keep me");
    ProcessResult r = Cli({"encrypt", "-d", dir / "out", "src"});
    // Without --overwrite the run stops with status 2 and leaves the existing file's seven bytes
    // untouched.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "out/EncryptionArchive.exe"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    r = Cli({"encrypt", "-d", dir / "out", "--overwrite", "src"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // More than 1000 bytes shows that a real archive replaced the seven-byte text.
    EXPECT_GT(fs::file_size(dir / "out/EncryptionArchive.exe"), 1000u);
}

TEST_F(CliTest, PassphraseFromFileOrStandardInput) {
    // Only the first line of the file is the passphrase, and the second line must be ignored.
    test::WriteFileText(dir / "pass.txt", std::string(kPassphrase) + "\nsecond line\n");
    // The variable holds a different value, so a later successful unseal with kPassphrase proves
    // the file took precedence.
    ProcessResult r = Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/f.exe", "--passphrase-file", dir / "pass.txt",
                           "single.bin"},
                          {{"LOCKVANE_PASSPHRASE", "not this one"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "-" reads the passphrase from standard input, here one line with its newline.
    r = Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/i.exe", "--passphrase-file", "-", "single.bin"}, {},
            std::string(kPassphrase) + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* a : {"out/f.exe", "out/i.exe"}) {
        // Unseal always supplies kPassphrase, so a zero status shows that each archive was made
        // with that passphrase and not with the variable's.
        ProcessResult t = Unseal(dir / a, {"-t"});
        EXPECT_EQ(t.exitCode, 0) << a << t.err;
    }
    r = Cli({"encrypt", "-d", dir / "out", "--passphrase-file", dir / "missing", "src"});
    // A passphrase file that does not exist is a command-line mistake with status 64, not a job
    // failure.
    EXPECT_EQ(r.exitCode, 64);
}

// Every source of a secret is read up to 1 KiB and a longer one refused,
// never cut: before, /dev/zero as the passphrase file grew until memory ran
// out, and a long line was used whole.
TEST_F(CliTest, SecretsLongerThanTheCapAreRefusedFromEverySource) {
    // 1024 bytes is exactly the cap and 1025 is one over. The at-cap file ends in CRLF, so both
    // line-ending bytes must be dropped for it to stay at 1024 and reach the job's own check.
    const std::string atCap(1024, 'k'), overCap(1025, 'k');
    test::WriteFileText(dir / "over", overCap + "\n");
    test::WriteFileText(dir / "at", atCap + "\r\n");
    // errStart is compared as a prefix only, because what follows the prefix is not fixed here.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::optional<std::string> input;
        int exitCode;
        std::string errStart;
    };
    const std::string out = dir / "out";
    const Case cases[] = {
        {"endless file", {"encrypt", "-d", out, "--passphrase-file", "/dev/zero", "src"}, {}, {}, 1,
         "lockvane-cli: the passphrase is longer than 1024 bytes"},
        {"long line in a file", {"encrypt", "-d", out, "--passphrase-file", dir / "over", "src"}, {}, {}, 1,
         "lockvane-cli: the passphrase is longer than 1024 bytes"},
        {"long standard input", {"encrypt", "-d", out, "--passphrase-file", "-", "src"}, {}, overCap, 1,
         "lockvane-cli: the passphrase is longer than 1024 bytes"},
        {"long environment variable", {"encrypt", "-d", out, "src"}, {{"LOCKVANE_PASSPHRASE", overCap}}, {}, 1,
         "lockvane-cli: the passphrase is longer than 1024 bytes"},
        // At the cap it is read whole and the job judges it (56 at most).
        {"at the cap", {"encrypt", "-d", out, "--passphrase-file", dir / "at", "src"}, {}, {}, 1,
         "Tessaly Lockvane: "},
        {"endless FTP password file",
         {"ftp", "save", "x", "--user", "u", "--host", "h", "--directory", "/", "--password-file", "/dev/zero"}, {}, {},
         1, "lockvane-cli: the FTP password is longer than 1024 bytes"},
        {"long FTP password variable", {"ftp", "save", "x", "--user", "u", "--host", "h", "--directory", "/"},
         {{"LOCKVANE_FTP_PASSWORD", overCap}}, {}, 1, "lockvane-cli: the FTP password is longer than 1024 bytes"},
    };
    for (const Case& c : cases) {
        ProcessResult r = Cli(c.args, c.env, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.err;
        // If err is shorter than errStart, substr returns the whole shorter string and the
        // comparison fails as it should.
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.what << "\n" << r.err;
    }
    // No refused secret may produce an archive or save an entry. The empty list shows that the two
    // FTP cases stored nothing.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(Cli({"ftp", "list"}).out, "");
}

TEST_F(CliTest, FtpEntriesAndUploadToARealServer) {
    test::CFtpServer server;
    // Each test starts its own server, and a failed Start fails the test with the server's log.
    ASSERT_TRUE(server.Start()) << server.Log();
    // The upload directory must exist under the server root before any upload. The entry names it
    // as /incoming.
    fs::create_directories(server.Root() + "/incoming");
    test::WriteFileText(dir / "ftp-pass", std::string(test::CFtpServer::kWriterPassword) + "\n");
    // Saving only records the entry, taking the password from the first line of the file.
    ProcessResult r = Cli({"ftp", "save", "office", "--user", test::CFtpServer::kWriterUser, "--host",
                           server.HostField(), "--directory", "/incoming", "--password-file", dir / "ftp-pass"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Cli({"ftp", "list"});
    // The star marks the current entry, the one --ftp uploads use.
    EXPECT_EQ(r.out, "* office\n");
    // Entry names match without regard to case. show prints the host but never the password.
    r = Cli({"ftp", "show", "OFFICE"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("host: " + server.HostField()), std::string::npos);
    EXPECT_EQ(r.out.find(test::CFtpServer::kWriterPassword), std::string::npos);

    r = Cli({"encrypt", "-d", dir / "out", "--ftp", "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err << server.Log();
    // The server's copy must equal the local archive byte for byte.
    EXPECT_EQ(test::ReadFileBytes(server.Root() + "/incoming/EncryptionArchive.exe"),
              test::ReadFileBytes(dir / "out/EncryptionArchive.exe"));

    // A directory the server lacks: the archive stays, the run says why.
    r = Cli({"ftp", "save", "broken", "--user", test::CFtpServer::kWriterUser, "--host", server.HostField(),
             "--directory", "/nowhere", "--password-file", dir / "ftp-pass"});
    // Saving does not contact the server, so an entry naming a missing directory is stored with
    // status 0. As the latest entry, it becomes current for the next upload.
    ASSERT_EQ(r.exitCode, 0);
    r = Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/second.exe", "--ftp", "src"});
    // Status 5 marks an upload failure after a successful encryption.
    EXPECT_EQ(r.exitCode, 5);
    // The fixed message, then why on a line of its own.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Tessaly Lockvane: Encryption completed. FTP PutFile failed\n");
    EXPECT_NE(r.err.find("\n  the remote directory \"/nowhere\" does not exist"), std::string::npos) << r.err;
    // The local archive survives the failed upload.
    EXPECT_TRUE(fs::exists(dir / "out/second.exe"));
}

TEST_F(CliTest, FtpSaveRefusesIncompleteOrOversizedEntries) {
    test::WriteFileText(dir / "p", "pw\n");
    // A user name of a single space counts as blank.
    ProcessResult r = Cli({"ftp", "save", "x", "--user", " ", "--host", "127.0.0.1", "--directory", "/",
                           "--password-file", dir / "p"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Tessaly Lockvane: Invalid inputs. Please enter valid inputs\n");
    // A 256-byte host is one over the 255 limit.
    r = Cli({"ftp", "save", "x", "--user", "u", "--host", std::string(256, 'h'), "--directory", "/",
             "--password-file", dir / "p"});
    EXPECT_EQ(r.exitCode, 1);
    // Neither refused save may leave an entry.
    EXPECT_EQ(Cli({"ftp", "list"}).out, "");
}

TEST_F(CliTest, FtpCommandsReportWhatIsWrongWithTheSettingsFile) {
    // Lines that cannot be read are named; the good ones still count.
    test::WriteFileText(dir / "registry",
                        "[software\\Tessaly\\Lockvane\\FTP]\r\n@=\"office\"\r\n\"office\"=\"u;p;h;/d\"\r\n"
                        "oops\r\n");
    // The malformed fourth line is reported on standard error with its line number and the file's
    // path. The valid entry is still listed, with status 0.
    ProcessResult r = Cli({"ftp", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "* office\n");
    EXPECT_NE(r.err.find("(line 4)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir / "registry"), std::string::npos) << r.err;

    // A file that cannot be read: said for every command, and never replaced.
    fs::remove(dir / "registry");
    fs::create_directories(dir / "registry");
    test::WriteFileText(dir / "p", "pw\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ftp", "list"}, {"ftp", "show", "office"},
          {"ftp", "save", "x", "--user", "u", "--host", "h", "--directory", "/", "--password-file", dir / "p"}}) {
        r = Cli(args);
        // list, show and save each return status 3 when the settings file cannot be read. args[1]
        // names the subcommand in a failure.
        EXPECT_EQ(r.exitCode, 3) << args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find("\"" + (dir / "registry") + "\" could not be read"), std::string::npos) << r.err;
    }
    // Save must neither replace nor fill the unreadable path, and no renamed copy ending in .bad
    // may appear in the fixture folder.
    EXPECT_TRUE(fs::is_directory(dir / "registry"));
    EXPECT_TRUE(fs::is_empty(dir / "registry"));
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".bad"), std::string::npos);
}

// ---- the command line itself ----

TEST_F(CliTest, UnknownWordsAreNamedWithAPointerToHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string word;
    };
    // The cases cover an unknown top-level option, an unknown subcommand, an unknown ftp
    // subcommand and an unknown encrypt option.
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"version"}, "version"},
        {{"ftp", "bogus"}, "bogus"},
        {{"encrypt", "--bogus", "src"}, "--bogus"},
    };
    for (const Case& c : cases) {
        ProcessResult r = Cli(c.args);
        // Each must exit 64, name the offending word and point to --help instead of printing the
        // generic missing-subcommand text.
        EXPECT_EQ(r.exitCode, 64) << c.word;
        EXPECT_NE(r.err.find(c.word), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, VersionComesFromTheProject) {
    ProcessResult r = Cli({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    // regex_match needs the whole output to match: the program name, a dotted number with at least
    // two parts, and one newline.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("lockvane-cli [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << r.out;
}

TEST_F(CliTest, WithoutATerminalOrASourceItSaysHowToGiveAPassphrase) {
    // A session of its own has no controlling terminal, as under cron or CI.
    test::ProcessOptions o;
    // The options are built by hand instead of through Cli so that the passphrase variable can be
    // removed.
    o.env["LOCKVANE_REGISTRY"] = dir / "registry";
    o.unsetEnv = {"LOCKVANE_PASSPHRASE"};
    o.workingDirectory = dir.Path();
    // setsid starts the program in a new session, and -w makes setsid wait so that the program's
    // exit status is the one reported.
    ProcessResult r = test::RunProcess(
        {"/usr/bin/setsid", "-w", test::BuiltProgram("lockvane-cli"), "encrypt", "-d", dir / "out", "src"}, o);
    // With no terminal to prompt on and no file or variable, the run is a usage error, 64. Its
    // message names both ways to supply a passphrase instead of the empty-passphrase refusal.
    EXPECT_EQ(r.exitCode, 64) << r.err;
    EXPECT_NE(r.err.find("--passphrase-file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("LOCKVANE_PASSPHRASE"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Password should not be empty"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(CliTest, OutputAloneIsEnoughAndThePathIsPrinted) {
    // -o alone, with a relative path, is enough. The path printed on standard output is absolute,
    // resolved against the working directory.
    ProcessResult r = Cli({"encrypt", "-o", "out/mine.exe", "single.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Lockvane: Encrypted successfully\n");
    EXPECT_EQ(r.out, (dir / "out/mine.exe") + "\n");
    EXPECT_EQ(Unseal(dir / "out/mine.exe", {"-t"}).exitCode, 0);
    // Split: the merger is what the recipient runs.
    r = Cli({"encrypt", "-o", dir / "out/x.exe", "--split-size", "4", "--split-name", "p", "single.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // When splitting, the printed path is the joiner's, in the folder of the -o path.
    EXPECT_EQ(r.out, (dir / "out/PieceJoiner.exe") + "\n");
    // Neither: said what is missing.
    r = Cli({"encrypt", "single.bin"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_NE(r.err.find("-d DIR or -o FILE"), std::string::npos) << r.err;
}

// Runs the CLI on a pseudo-terminal of its own, answering each prompt as it
// appears.
ProcessResult RunOnTerminal(const std::vector<std::string>& args, const std::string& registry, const std::string& cwd,
                            const std::vector<std::pair<std::string, std::string>>& answers) {
    int master = -1;
    // forkpty makes a new pseudo-terminal the child's controlling terminal and standard streams,
    // and returns the master side here. If it fails, an empty ProcessResult is returned.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    // In the child only: point the settings file at the test's folder and remove the passphrase
    // variable so the program must prompt. Exit 126 if the directory change fails and 127 if exec
    // fails.
    if (pid == 0) {
        ::setenv("LOCKVANE_REGISTRY", registry.c_str(), 1);
        ::unsetenv("LOCKVANE_PASSPHRASE");
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<std::string> all = args;
        all.insert(all.begin(), test::BuiltProgram("lockvane-cli"));
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ProcessResult result;
    // Answers are matched in order. next is the prompt awaited, and searchFrom is where the search
    // for it starts, so text already matched cannot answer a later prompt.
    std::size_t next = 0, searchFrom = 0;
    // waited grows only on 100 ms polls that saw no output, so the loop gives up after 30 seconds
    // of silence, not 30 seconds in all.
    for (int waited = 0; waited < 30000;) {
        pollfd p{master, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready <= 0) {
            waited += 100;
            continue;
        }
        char buffer[512];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program has ended
        // Everything the terminal shows builds up in result.out, prompts included. Standard error
        // goes to the same terminal, so error text lands here too.
        result.out.append(buffer, std::size_t(n));
        if (next < answers.size()) {
            // Searching the whole accumulated output still finds a prompt that arrived split
            // across two reads.
            std::size_t at = result.out.find(answers[next].first, searchFrom);
            if (at != std::string::npos) {
                searchFrom = at + answers[next].first.size();
                // The answer goes to the master as a typed line ending in a newline. A short write
                // ends the session early.
                std::string line = answers[next].second + "\n";
                if (::write(master, line.data(), line.size()) != ssize_t(line.size())) break;
                ++next;
            }
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_F(CliTest, PassphraseTypedAtThePromptIsAskedTwice) {
    const std::string registry = dir / "registry";
    // The first and second prompts get the same passphrase.
    ProcessResult r = RunOnTerminal({"encrypt", "-o", "out/t.exe", "single.bin"}, registry, dir.Path(),
                                    {{"Passphrase: ", kPassphrase}, {"Passphrase again: ", kPassphrase}});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The typed passphrase must not appear in what the terminal showed, so echo has to be off
    // while it is read.
    EXPECT_EQ(r.out.find(kPassphrase), std::string::npos) << "echoed: " << r.out;
    EXPECT_EQ(Unseal(dir / "out/t.exe", {"-t"}).exitCode, 0);

    // The second answer swaps two letters, so the run must stop with status 1, a message
    // containing "differ", and no archive.
    r = RunOnTerminal({"encrypt", "-o", "out/typo.exe", "single.bin"}, registry, dir.Path(),
                      {{"Passphrase: ", kPassphrase}, {"Passphrase again: ", "correct hrose"}});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("differ"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out/typo.exe"));
}

// ---- FTP entries ----

TEST_F(CliTest, FtpSaveRefusesSeparatorsAndControlCharactersButKeepsUserNames) {
    test::WriteFileText(dir / "p", "pw\n");
    // The password read from this file contains a semicolon.
    test::WriteFileText(dir / "semi", "pa;ss\n");
    // errPart is a fragment the error must contain. Each case breaks one field, and all must exit
    // 1.
    struct Case {
        const char* what;
        std::string name, user, host, directory, passwordFile;
        std::string errPart;
    };
    const std::string p = dir / "p";
    const Case cases[] = {
        {"semicolon in the password", "x", "alice", "h", "/d", dir / "semi", "password may not contain \";\""},
        {"semicolon in the host", "x", "alice", "h;2121", "/d", p, "host address may not contain \";\""},
        {"semicolon in the directory", "x", "alice", "h", "/a;b", p, "directory may not contain \";\""},
        {"line break in the user name", "x", "ali\nce", "h", "/d", p, "user name may not contain control"},
        {"tab in the entry name", "x\ty", "alice", "h", "/d", p, "entry name may not contain control"},
        {"host over 255", "x", "alice", std::string(256, 'h'), "/d", p, "longer than 255"},
    };
    for (const Case& c : cases) {
        ProcessResult r = Cli({"ftp", "save", c.name, "--user", c.user, "--host", c.host, "--directory", c.directory,
                               "--password-file", c.passwordFile});
        EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.what << "\n" << r.err;
    }
    // None of the refused entries may have been saved.
    EXPECT_EQ(Cli({"ftp", "list"}).out, "");

    // A ';' in the user name reads back whole (the text is split from the
    // right); hosts with names, ports and IPv6 fit.
    for (const std::string& host : std::vector<std::string>{"ftp.example.com:2121", "192.168.100.200:2121", "[2001:db8::10]:21",
                                   std::string(255, 'h')}) {
        // The hosts are a name with a port, IPv4 with a port, a bracketed IPv6 address, and
        // exactly 255 characters, one under the refused 256. Each save reuses the name y, and show
        // must return the latest host.
        ProcessResult r = Cli({"ftp", "save", "y", "--user", "dom;alice", "--host", host, "--directory", "/in",
                               "--password-file", p});
        ASSERT_EQ(r.exitCode, 0) << host << "\n" << r.err;
        r = Cli({"ftp", "show", "y"});
        EXPECT_NE(r.out.find("user: dom;alice\nhost: " + host + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(CliTest, FtpUseAndDelete) {
    test::WriteFileText(dir / "p", "pw\n");
    // Both entries require TLS, which writes a line for each in a separate security section of the
    // settings file.
    for (const char* name : {"one", "two"})
        ASSERT_EQ(Cli({"ftp", "save", name, "--user", "u", "--host", "h", "--directory", "/d", "--password-file",
                       dir / "p", "--require-tls"})
                      .exitCode,
                  0);
    // Entries are listed by name with the current one starred. The last saved, two, is current.
    EXPECT_EQ(Cli({"ftp", "list"}).out, "  one\n* two\n");
    // use matches names without regard to case, and an unknown name exits 1.
    EXPECT_EQ(Cli({"ftp", "use", "ONE"}).exitCode, 0);
    EXPECT_EQ(Cli({"ftp", "list"}).out, "* one\n  two\n");
    EXPECT_EQ(Cli({"ftp", "use", "three"}).exitCode, 1);

    // Deleting the current entry leaves none current, and its TLS settings go too.
    ASSERT_EQ(Cli({"ftp", "delete", "one"}).exitCode, 0);
    EXPECT_EQ(Cli({"ftp", "list"}).out, "  two\n");
    // The settings file is read raw. one's name must be gone from every section, while two's
    // security line remains right under its section header.
    Bytes registry = test::ReadFileBytes(dir / "registry");
    std::string text(registry.begin(), registry.end());
    EXPECT_EQ(text.find("\"one\""), std::string::npos) << text;
    EXPECT_NE(text.find("[software\\Tessaly\\Lockvane\\FTPSecurity]\n\"two\"=\"require-tls;\"\n"), std::string::npos)
        << text;
    // Deleting a name that is already gone exits 1.
    EXPECT_EQ(Cli({"ftp", "delete", "one"}).exitCode, 1);
}

TEST_F(CliTest, FtpCauseOfAFailedLoginIsASecondLine) {
    test::CFtpServer server;
    ASSERT_TRUE(server.Start()) << server.Log();
    fs::create_directories(server.Root() + "/incoming");
    // The saved password is wrong, so the server refuses the login.
    test::WriteFileText(dir / "wrong", "not-the-password\n");
    ASSERT_EQ(Cli({"ftp", "save", "office", "--user", test::CFtpServer::kWriterUser, "--host", server.HostField(),
                   "--directory", "/incoming", "--password-file", dir / "wrong"})
                  .exitCode,
              0);
    ProcessResult r = Cli({"encrypt", "-d", dir / "out", "--ftp", "single.bin"});
    EXPECT_EQ(r.exitCode, 5);
    // The first line is fixed, and the server's refusal follows, indented, on the next line.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Tessaly Lockvane: Encryption completed. FTP Connection failed\n");
    EXPECT_NE(r.err.find("\n  login refused: "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out/EncryptionArchive.exe"));
}

TEST_F(CliTest, FtpOverTlsWithAPrivateCaAndRequiredTls) {
    // The test is skipped, not failed, when the certificate tools are missing.
    if (!fs::exists("/usr/bin/openssl") || test::RunProcess({"/usr/bin/python3", "-c", "import OpenSSL"}).exitCode != 0)
        GTEST_SKIP() << "needs the openssl and python3-openssl packages";
    // Certificates are generated into certs. serverPem goes to the server and caPem to the client
    // side.
    test::CTestCertificates certificates;
    fs::create_directories(dir / "certs");
    ASSERT_TRUE(certificates.Make(dir / "certs"));
    test::WriteFileText(dir / "pw", std::string(test::CFtpServer::kWriterPassword) + "\n");

    // A server with a certificate from the private CA: usable with the
    // entry's CA file, or with CURL_CA_BUNDLE as for curl.
    test::CFtpServer tlsServer;
    ASSERT_TRUE(tlsServer.Start(certificates.serverPem)) << tlsServer.Log();
    fs::create_directories(tlsServer.Root() + "/incoming");
    // save always writes the entry named office, so each call replaces the previous settings.
    // extra appends flags.
    auto save = [&](const std::string& host, std::vector<std::string> extra) {
        std::vector<std::string> args = {"ftp", "save", "office", "--user", test::CFtpServer::kWriterUser, "--host",
                                         host, "--directory", "/incoming", "--password-file", dir / "pw"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Cli(args);
    };
    ASSERT_EQ(save(tlsServer.HostField(), {}).exitCode, 0);
    // With no CA configured, the connection fails certificate verification and the run exits 5.
    ProcessResult r = Cli({"encrypt", "-o", "out/a.exe", "--ftp", "single.bin"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("\n  cannot connect to 127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SSL certificate problem"), std::string::npos) << r.err;

    // Pointing the certificate-bundle variable at the CA file lets the same entry succeed.
    // ServerCopy waits for the server to flush its copy.
    r = Cli({"encrypt", "-o", "out/b.exe", "--ftp", "single.bin"}, {{"CURL_CA_BUNDLE", certificates.caPem}});
    ASSERT_EQ(r.exitCode, 0) << r.err << tlsServer.Log();
    EXPECT_EQ(ServerCopy(tlsServer.Root() + "/incoming/b.exe", test::ReadFileBytes(dir / "out/b.exe")),
              test::ReadFileBytes(dir / "out/b.exe"));

    // Now the entry itself requires TLS and names the CA file. show reports both, and the upload
    // succeeds without the variable.
    ASSERT_EQ(save(tlsServer.HostField(), {"--require-tls", "--ca-file", certificates.caPem}).exitCode, 0);
    r = Cli({"ftp", "show", "office"});
    EXPECT_NE(r.out.find("tls: required\nca-file: " + certificates.caPem + "\n"), std::string::npos) << r.out;
    r = Cli({"encrypt", "-o", "out/c.exe", "--ftp", "single.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err << tlsServer.Log();
    EXPECT_EQ(ServerCopy(tlsServer.Root() + "/incoming/c.exe", test::ReadFileBytes(dir / "out/c.exe")),
              test::ReadFileBytes(dir / "out/c.exe"));

    // A server without TLS never sees the password when TLS is required.
    test::CFtpServer plainServer;
    ASSERT_TRUE(plainServer.Start()) << plainServer.Log();
    fs::create_directories(plainServer.Root() + "/incoming");
    // Against a server without TLS, an entry that requires TLS must fail before login: the log
    // records no login and nothing is uploaded.
    ASSERT_EQ(save(plainServer.HostField(), {"--require-tls"}).exitCode, 0);
    r = Cli({"encrypt", "-o", "out/d.exe", "--ftp", "single.bin"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("does not offer TLS"), std::string::npos) << r.err;
    EXPECT_EQ(plainServer.Log().find("logged in"), std::string::npos) << plainServer.Log();
    EXPECT_TRUE(fs::is_empty(plainServer.Root() + "/incoming"));
}

// ---- documentation ----

TEST_F(CliTest, ManualPageNamesEveryOptionOfTheHelp) {
    // The manual page is read from the source tree, located through a build-time definition.
    Bytes page = test::ReadFileBytes(std::string(LOCKVANE_SOURCE_DIR) + "/cli/lockvane-cli.1");
    std::string text(page.begin(), page.end());
    // troff writes "-" as "\-".
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    // Matches long options: two hyphens, a lowercase letter, then lowercase letters and hyphens.
    std::regex option("--[a-z][a-z-]*");
    // The help of the top level, encrypt, open, ftp and ftp save is scanned.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"encrypt", "--help"}, {"open", "--help"}, {"ftp", "--help"},
          {"ftp", "save", "--help"}}) {
        ProcessResult r = Cli(args);
        ASSERT_EQ(r.exitCode, 0);
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), option); it != std::sregex_iterator(); ++it) {
            // --help itself is exempt from the check.
            if (it->str() == "--help") continue;
            EXPECT_NE(text.find(it->str()), std::string::npos) << it->str() << " is not in lockvane-cli.1";
        }
    }
    // Subcommands and environment variables that no help option reveals must still be named in the
    // page.
    for (const char* word : {"ftp delete", "ftp use", "LOCKVANE_PASSPHRASE", "LOCKVANE_FTP_PASSWORD",
                             "LOCKVANE_REGISTRY", "LOCKVANE_THREADS", "TMPDIR", "CURL_CA_BUNDLE"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace lockvane
