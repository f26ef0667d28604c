// lockvane-cli run as a process: encrypt a tree, let the archive itself give
// it back, split and rejoin, upload to a real server, and every rejection
// with its message and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "FtpServer.h"
#include "TestSupport.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::ProcessResult;
using test::TempDir;
namespace fs = std::filesystem;

const char* kPassphrase = "correct horse";

class CliTest : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override {
        // A tree with the awkward cases: empty and block-sized files,
        // nested folders, spaces and UTF-8 in names, a hidden file, and a
        // file large enough to be read ahead and written while it is built.
        test::WriteSampleFile(dir / "src/empty.txt", 0);
        test::WriteSampleFile(dir / "src/one.bin", 1, 2);
        test::WriteSampleFile(dir / "src/block.bin", 1024, 3);
        test::WriteSampleFile(dir / "src/deep/er/odd size.bin", 1025, 4);
        test::WriteSampleFile(dir / "src/deep/.hidden", 77, 5);
        test::WriteSampleFile(dir / "src/Ünïcødé/größe.dat", (9 << 20) + 5, 6);
        std::string text;
        for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a compressible file\n";
        test::WriteFileText(dir / "src/notes.txt", text);
        test::WriteSampleFile(dir / "single.bin", 5000, 7);
        fs::create_directories(dir / "out");
    }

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

    ProcessResult Unseal(const std::string& archive, std::vector<std::string> args) {
        args.insert(args.begin(), archive);
        test::ProcessOptions o;
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        return test::RunProcess(args, o);
    }
};

TEST_F(CliTest, EncryptedTreeComesBackFromTheArchiveCompressedOrStored) {
    for (bool compress : {true, false}) {
        std::string archive = dir / (compress ? "out/c.exe" : "out/s.exe");
        std::vector<std::string> args = {"encrypt", "-d", dir / "out", "-o", archive, "src", "single.bin"};
        if (!compress) args.push_back("--no-compress");
        ProcessResult r = Cli(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "Lockvane: Encrypted successfully\n");
        struct stat st {};
        ASSERT_EQ(::stat(archive.c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);

        std::string target = dir / (compress ? "back-c" : "back-s");
        ProcessResult x = Unseal(archive, {"-C", target});
        ASSERT_EQ(x.exitCode, 0) << x.err;
        EXPECT_EQ(test::ReadTree(target + "/src"), test::ReadTree(dir / "src"));
        EXPECT_EQ(test::ReadFileBytes(target + "/single.bin"), test::ReadFileBytes(dir / "single.bin"));
    }
    EXPECT_LT(fs::file_size(dir / "out/c.exe"), fs::file_size(dir / "out/s.exe"));
}

TEST_F(CliTest, ArchivesOfTheSameInputsAreIdentical) {
    ASSERT_EQ(Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/1.exe", "src"}).exitCode, 0);
    ASSERT_EQ(Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/2.exe", "src"}).exitCode, 0);
    EXPECT_EQ(test::ReadFileBytes(dir / "out/1.exe"), test::ReadFileBytes(dir / "out/2.exe"));
}

TEST_F(CliTest, SplitPiecesRejoinIntoTheUnsplitArchive) {
    ASSERT_EQ(Cli({"encrypt", "-d", dir / "out", "-o", dir / "whole.exe", "src"}).exitCode, 0);
    fs::create_directories(dir / "pieces");
    ProcessResult r = Cli({"encrypt", "-d", dir / "pieces", "--split-size", "700", "--split-name", "part", "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "pieces/EncryptionArchive.exe"));
    ASSERT_TRUE(fs::exists(dir / "pieces/1_part.exe"));
    ProcessResult j = test::RunProcess({dir / "pieces/PieceJoiner.exe"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "pieces/EncryptionArchive.exe"), test::ReadFileBytes(dir / "whole.exe"));
}

TEST_F(CliTest, RejectionsAndTheirExitStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        std::string err;
    };
    const std::string out = dir / "out";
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
        ProcessResult r = Cli(c.args, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.what;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(CliTest, ExistingArchiveNeedsOverwrite) {
    test::WriteFileText(dir / "out/EncryptionArchive.exe", "keep me");
    ProcessResult r = Cli({"encrypt", "-d", dir / "out", "src"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "out/EncryptionArchive.exe"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    r = Cli({"encrypt", "-d", dir / "out", "--overwrite", "src"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(fs::file_size(dir / "out/EncryptionArchive.exe"), 1000u);
}

TEST_F(CliTest, PassphraseFromFileOrStandardInput) {
    test::WriteFileText(dir / "pass.txt", std::string(kPassphrase) + "\nsecond line\n");
    ProcessResult r = Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/f.exe", "--passphrase-file", dir / "pass.txt",
                           "single.bin"},
                          {{"LOCKVANE_PASSPHRASE", "not this one"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/i.exe", "--passphrase-file", "-", "single.bin"}, {},
            std::string(kPassphrase) + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* a : {"out/f.exe", "out/i.exe"}) {
        ProcessResult t = Unseal(dir / a, {"-t"});
        EXPECT_EQ(t.exitCode, 0) << a << t.err;
    }
    r = Cli({"encrypt", "-d", dir / "out", "--passphrase-file", dir / "missing", "src"});
    EXPECT_EQ(r.exitCode, 64);
}

TEST_F(CliTest, FtpEntriesAndUploadToARealServer) {
    test::CFtpServer server;
    ASSERT_TRUE(server.Start()) << server.Log();
    fs::create_directories(server.Root() + "/incoming");
    test::WriteFileText(dir / "ftp-pass", std::string(test::CFtpServer::kWriterPassword) + "\n");
    ProcessResult r = Cli({"ftp", "save", "office", "--user", test::CFtpServer::kWriterUser, "--host",
                           server.HostField(), "--directory", "/incoming", "--password-file", dir / "ftp-pass"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Cli({"ftp", "list"});
    EXPECT_EQ(r.out, "* office\n");
    r = Cli({"ftp", "show", "OFFICE"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("host: " + server.HostField()), std::string::npos);
    EXPECT_EQ(r.out.find(test::CFtpServer::kWriterPassword), std::string::npos);

    r = Cli({"encrypt", "-d", dir / "out", "--ftp", "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err << server.Log();
    EXPECT_EQ(test::ReadFileBytes(server.Root() + "/incoming/EncryptionArchive.exe"),
              test::ReadFileBytes(dir / "out/EncryptionArchive.exe"));

    // A directory the server lacks: the archive stays, the run says why.
    r = Cli({"ftp", "save", "broken", "--user", test::CFtpServer::kWriterUser, "--host", server.HostField(),
             "--directory", "/nowhere", "--password-file", dir / "ftp-pass"});
    ASSERT_EQ(r.exitCode, 0);
    r = Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/second.exe", "--ftp", "src"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "Tessaly Lockvane: Encryption completed. FTP PutFile failed\n");
    EXPECT_TRUE(fs::exists(dir / "out/second.exe"));
}

TEST_F(CliTest, FtpSaveRefusesIncompleteOrOversizedEntries) {
    test::WriteFileText(dir / "p", "pw\n");
    ProcessResult r = Cli({"ftp", "save", "x", "--user", " ", "--host", "127.0.0.1", "--directory", "/",
                           "--password-file", dir / "p"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Tessaly Lockvane: Invalid inputs. Please enter valid inputs\n");
    r = Cli({"ftp", "save", "x", "--user", "u", "--host", "127.000.000.001:21", "--directory", "/",
             "--password-file", dir / "p"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Cli({"ftp", "list"}).out, "");
}

}  // namespace
}  // namespace lockvane
