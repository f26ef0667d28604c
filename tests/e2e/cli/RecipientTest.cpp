// lockvane-cli encrypt --recipient: the chosen system's stub (and, split,
// its merger) in the archive, found beside the registered stub; a system
// whose programs are missing or not ours stops the run before anything is
// written; an unknown system is a usage error; and the warnings about names
// a Windows recipient cannot have.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "TestSupport.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::ProcessResult;
using test::TempDir;
namespace fs = std::filesystem;

const char* kPassphrase = "correct horse";

class RecipientTest : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override {
        test::WriteSampleFile(dir / "src/a.txt", 3000, 1);
        test::WriteSampleFile(dir / "src/sub/b.bin", 70000, 2);
        fs::create_directories(dir / "out");
    }

    ProcessResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), test::BuiltProgram("lockvane-cli"));
        test::ProcessOptions o;
        o.env["LOCKVANE_REGISTRY"] = dir / "registry";
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        o.workingDirectory = dir.Path();
        return test::RunProcess(args, o);
    }

    // Registers programs in `folder` as the installer would.
    void Register(const std::string& folder) {
        test::WriteFileText(dir / "registry", "[software\\Tessaly\\Lockvane]\n\"ExePath\"=\"" + folder +
                                                   "/Unsealer.exe\"\n\"MergePath\"=\"" + folder + "/Joiner.exe\"\n");
    }
    // The native programs copied into `folder`, and into `folder`/`system`
    // when given (standing in for that system's programs: they carry the
    // same marker).
    void Install(const std::string& folder, const std::string& system = "") {
        for (const std::string& sub : {std::string(), system}) {
            if (&sub != &system || !system.empty()) {
                std::string to = sub.empty() ? folder : folder + "/" + sub;
                fs::create_directories(to);
                for (const char* p : {"Unsealer.exe", "Joiner.exe"})
                    fs::copy_file(test::BuiltProgram(p), to + "/" + p, fs::copy_options::overwrite_existing);
            }
        }
        Register(folder);
    }
};

bool StartsWith(const Bytes& file, const Bytes& prefix) {
    return file.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), file.begin());
}

TEST_F(RecipientTest, AnUnknownSystemIsAUsageError) {
    for (const char* system : {"windows", "linux-arm64", "Linux-x86_64", ""}) {
        ProcessResult r = Cli({"encrypt", "--recipient", system, "-d", dir / "out", "src"});
        EXPECT_EQ(r.exitCode, 64) << system << ": " << r.err;
        EXPECT_NE(r.err.find("unknown recipient system \"" + std::string(system) + "\""), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("linux-x86_64, linux-aarch64, windows-x86_64"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    ProcessResult help = Cli({"encrypt", "--help"});
    EXPECT_NE(help.out.find("--recipient"), std::string::npos) << help.out;
}

TEST_F(RecipientTest, TheNativeSystemIsTheDefaultAndUsesTheRegisteredPrograms) {
    ASSERT_EQ(Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/default.exe", "src"}).exitCode, 0);
    ASSERT_EQ(Cli({"encrypt", "--recipient", "linux-x86_64", "-d", dir / "out", "-o", dir / "out/named.exe", "src"})
                  .exitCode,
              0);
    const Bytes stub = test::ReadFileBytes(test::BuiltProgram("Unsealer.exe"));
    EXPECT_TRUE(StartsWith(test::ReadFileBytes(dir / "out/default.exe"), stub));
    EXPECT_TRUE(StartsWith(test::ReadFileBytes(dir / "out/named.exe"), stub));
}

TEST_F(RecipientTest, MissingOrForeignProgramsOfASystemStopTheRun) {
    TempDir install;
    Install(install.Path());
    // Missing altogether.
    ProcessResult missing = Cli({"encrypt", "--recipient", "windows-x86_64", "-d", dir / "out", "src"});
    EXPECT_EQ(missing.exitCode, 3) << missing.err;
    EXPECT_NE(missing.err.find("The decryption program for windows-x86_64 recipients cannot be used (" +
                               install / "windows-x86_64/Unsealer.exe" + "): it does not exist"),
              std::string::npos)
        << missing.err;
    // A file that is not ours where the stub should be.
    fs::create_directories(install / "linux-aarch64");
    test::WriteFileText(install / "linux-aarch64/Unsealer.exe", "#!/bin/sh\n");
    ProcessResult foreign = Cli({"encrypt", "--recipient", "linux-aarch64", "-d", dir / "out", "src"});
    EXPECT_EQ(foreign.exitCode, 3) << foreign.err;
    EXPECT_NE(foreign.err.find("it is not a Lockvane program"), std::string::npos) << foreign.err;
    // The stub is there but the merger a split needs is not.
    Install(install.Path(), "linux-aarch64");
    fs::remove(install / "linux-aarch64/Joiner.exe");
    ProcessResult noMerger = Cli({"encrypt", "--recipient", "linux-aarch64", "--split-size", "20", "--split-name",
                                  "part", "-d", dir / "out", "src"});
    EXPECT_EQ(noMerger.exitCode, 3) << noMerger.err;
    EXPECT_NE(noMerger.err.find("merge program for linux-aarch64 recipients"), std::string::npos) << noMerger.err;
    // Nothing was asked or written by any of them.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    // Without a split, the stub alone is enough.
    ProcessResult whole = Cli({"encrypt", "--recipient", "linux-aarch64", "-d", dir / "out", "src"});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
}

// A run for another system copies that system's stub, and its merger only
// when it splits: the registered merger is never part of it, so one that
// is missing stops nothing (and is not blamed when the run fails), while
// the native system still needs it on every run. lockvane-cli runs from a
// folder of its own, so no merger beside it stands in for the missing one.
TEST_F(RecipientTest, AnotherSystemsRunNeedsNoRegisteredMerger) {
    TempDir install;
    Install(install.Path(), "linux-aarch64");
    fs::remove(install / "Joiner.exe");
    fs::copy_file(test::BuiltProgram("lockvane-cli"), install / "lockvane-cli");
    fs::permissions(install / "lockvane-cli", fs::perms::owner_all);
    const std::string nowhere = dir / "nowhere/Joiner.exe";
    test::WriteFileText(dir / "registry", "[software\\Tessaly\\Lockvane]\n\"ExePath\"=\"" + install / "Unsealer.exe" +
                                               "\"\n\"MergePath\"=\"" + nowhere + "\"\n");
    const std::vector<std::string> split = {"--split-size", "20", "--split-name", "part"};
    struct Case {
        const char* what;
        std::string system;
        bool split;
        bool foreignMerger;      // linux-aarch64/Joiner.exe installed
        int exitCode;
        std::string message;     // on standard error ("" when it succeeds)
    };
    const Case cases[] = {
        {"foreign, whole", "linux-aarch64", false, false, 0, ""},
        {"foreign, split", "linux-aarch64", true, true, 0, ""},
        {"foreign, split without its merger", "linux-aarch64", true, false, 3,
         "Encryption: The merge program for linux-aarch64 recipients cannot be used (" +
             install / "linux-aarch64/Joiner.exe" + "): it does not exist"},
        // The sender's own system copies the registered merger on every run.
        {"native, whole", "linux-x86_64", false, true, 3, "Encryption: Problem in finding the Merge archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        if (c.foreignMerger)
            fs::copy_file(test::BuiltProgram("Joiner.exe"), install / "linux-aarch64/Joiner.exe",
                          fs::copy_options::overwrite_existing);
        else
            fs::remove(install / "linux-aarch64/Joiner.exe");
        std::vector<std::string> args = {install / "lockvane-cli", "encrypt", "--recipient", c.system,
                                         "-d", dir / "out"};
        if (c.split)
            args.insert(args.end(), split.begin(), split.end());
        else
            args.insert(args.end(), {"-o", dir / "out/a.exe"});
        args.push_back("src");
        test::ProcessOptions o;
        o.env["LOCKVANE_REGISTRY"] = dir / "registry";
        o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        o.workingDirectory = dir.Path();
        ProcessResult r = test::RunProcess(args, o);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode != 0) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(dir / "out"));
            // The registered merger is named only where the run needed it.
            EXPECT_EQ(r.err.find("lockvane-cli: tried " + nowhere) != std::string::npos, c.system == "linux-x86_64")
                << r.err;
            continue;
        }
        EXPECT_EQ(r.err.find("Merge archive"), std::string::npos) << r.err;
        const Bytes stub = test::ReadFileBytes(install / "linux-aarch64/Unsealer.exe");
        if (c.split) {
            EXPECT_TRUE(StartsWith(test::ReadFileBytes(dir / "out/PieceJoiner.exe"),
                                   test::ReadFileBytes(install / "linux-aarch64/Joiner.exe")));
            ProcessResult join = test::RunProcess({dir / "out/PieceJoiner.exe"});
            ASSERT_EQ(join.exitCode, 0) << join.err;
        }
        const std::string archive = c.split ? dir / "out/EncryptionArchive.exe" : dir / "out/a.exe";
        EXPECT_TRUE(StartsWith(test::ReadFileBytes(archive), stub));
        test::ProcessOptions x;
        x.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        ProcessResult unsealed = test::RunProcess({archive, "-C", dir / "back"}, x);
        ASSERT_EQ(unsealed.exitCode, 0) << unsealed.err;
        EXPECT_EQ(test::ReadTree(dir / "back/src"), test::ReadTree(dir / "src"));
        fs::remove_all(dir / "back");
    }
}

// The real aarch64 programs of this build, run under QEMU.
TEST_F(RecipientTest, AnAarch64ArchiveAndItsPiecesOpenUnderQemu) {
    const std::string stubPath = test::BuiltProgram("linux-aarch64/Unsealer.exe");
    const std::string mergerPath = test::BuiltProgram("linux-aarch64/Joiner.exe");
    if (!fs::exists(stubPath) || !fs::exists(mergerPath)) GTEST_SKIP() << "the linux-aarch64 programs are not built";
    if (::system("command -v qemu-aarch64-static >/dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-aarch64-static is missing";

    ProcessResult sealed =
        Cli({"encrypt", "--recipient", "linux-aarch64", "-d", dir / "out", "-o", dir / "out/arm.exe", "src"});
    ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
    EXPECT_TRUE(StartsWith(test::ReadFileBytes(dir / "out/arm.exe"), test::ReadFileBytes(stubPath)));
    test::ProcessOptions o;
    o.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
    ProcessResult x = test::RunProcess({"/bin/sh", "-c", "exec qemu-aarch64-static \"$@\"", "sh", dir / "out/arm.exe",
                                        "-C", dir / "back"},
                                       o);
    ASSERT_EQ(x.exitCode, 0) << x.err;
    EXPECT_EQ(test::ReadTree(dir / "back/src"), test::ReadTree(dir / "src"));

    // Split: the pieces get the aarch64 merger, which joins them under QEMU.
    fs::create_directories(dir / "split");
    ProcessResult split = Cli({"encrypt", "--recipient", "linux-aarch64", "--split-size", "20", "--split-name", "part",
                               "-d", dir / "split", "src"});
    ASSERT_EQ(split.exitCode, 0) << split.err;
    EXPECT_TRUE(StartsWith(test::ReadFileBytes(dir / "split/PieceJoiner.exe"), test::ReadFileBytes(mergerPath)));
    ProcessResult join =
        test::RunProcess({"/bin/sh", "-c", "exec qemu-aarch64-static \"$@\"", "sh", dir / "split/PieceJoiner.exe"});
    ASSERT_EQ(join.exitCode, 0) << join.err;
    ProcessResult joined = test::RunProcess({"/bin/sh", "-c", "exec qemu-aarch64-static \"$@\"", "sh",
                                             dir / "split/EncryptionArchive.exe", "-C", dir / "joined"},
                                            o);
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(test::ReadTree(dir / "joined/src"), test::ReadTree(dir / "src"));
}

TEST_F(RecipientTest, NamesAWindowsRecipientCannotHaveAreToldBeforeSealing) {
    TempDir install;
    Install(install.Path(), "windows-x86_64");
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"CON.txt", "device"},           {"sub/aux", "device"},
        {"trailing.", "dot"},            {"space ", "space"},
        {"what?.txt", "'?'"},            {"file.txt:stream", "alternate data stream"},
        {"back\\slash", "'\\' inside"},  {"tab\tname", "control character"},
        {"bad\xFFutf8", "not UTF-8"},    {"lpt1.dat", "device"},
    };
    for (const auto& [name, reason] : bad) test::WriteSampleFile(dir / ("src/" + name), 10);
    test::WriteSampleFile(dir / "src/Readme.md", 10, 2);
    test::WriteSampleFile(dir / "src/README.md", 10, 3);

    ProcessResult r = Cli({"encrypt", "--recipient", "windows-x86_64", "-d", dir / "out", "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;  // a warning: sealed all the same
    EXPECT_NE(r.err.find("Encryption: 11 names are not fit for a Windows recipient"), std::string::npos) << r.err;
    for (const auto& [name, reason] : bad) {
        std::size_t at = r.err.find("\"src/" + name.substr(0, 3));
        ASSERT_NE(at, std::string::npos) << name << ": " << r.err;
        std::size_t lineEnd = r.err.find('\n', at);
        EXPECT_NE(r.err.substr(at, lineEnd - at).find(reason), std::string::npos) << name << ": " << r.err;
    }
    EXPECT_NE(r.err.find("differ only in letter case"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("a.txt"), std::string::npos) << r.err;
    // Told before the work started: ahead of the closing message.
    EXPECT_LT(r.err.find("not fit for a Windows recipient"), r.err.find("Encrypted successfully"));

    // The same tree for a Linux recipient draws no warning.
    ProcessResult linux = Cli({"encrypt", "-d", dir / "out", "-o", dir / "out/linux.exe", "src"});
    ASSERT_EQ(linux.exitCode, 0) << linux.err;
    EXPECT_EQ(linux.err.find("Windows"), std::string::npos) << linux.err;
}

}  // namespace
}  // namespace lockvane
