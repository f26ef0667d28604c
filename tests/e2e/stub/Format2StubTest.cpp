// Unsealer.exe run as a real program over format-2 archives made by the
// real sealer (Format2Builder, at the cheapest Argon2id cost, which the
// header stores): listing, testing and extracting a tree with modes, times,
// empty folders and links; wrong and long passphrases; names the reader or
// the plan refuses; damage anywhere, with and without --salvage; links
// already in the target; selections; leftovers of killed runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <cstring>
#include <sys/file.h>
#include <sys/mount.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Format2Builder.h"
#include "TestSupport.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace lockvane::test {
namespace {

namespace fs = std::filesystem;
using E = Format2BuildEntry;

// Run hands this passphrase to the unsealer unless a test passes another; the wrong-passphrase
// cases differ from it only in the last character.
constexpr const char* kPassphrase = "hand made 2";

// Each test gets its own temporary folder for archives. Write numbers every archive it makes, so
// several archives in one test never overwrite each other. Run starts an archive as a program with
// the passphrase in its environment.
class Format2StubTest : public ::testing::Test {
protected:
    // Names the archive archive0.exe, archive1.exe and so on, from the fixture's counter, and
    // writes the payload onto the stub so the file can be run directly.
    std::string Write(const Format2Build& build) {
        std::string path = m_dir / ("archive" + std::to_string(m_nArchives++) + ".exe");
        build.WriteWithStub(path);
        return path;
    }
    // Uses a default Format2Build with only the entries set, so header cost, passphrase and any
    // edits stay at the builder's defaults.
    std::string Write(const std::vector<Format2BuildEntry>& entries) {
        Format2Build build;
        build.entries = entries;
        return Write(build);
    }

    // The archive becomes the first element, which RunRecipient starts as the program; the rest
    // are its arguments. Passing std::nullopt runs it with no passphrase at all.
    ProcessResult Run(const std::string& archive, std::vector<std::string> args,
                      std::optional<std::string> passphrase = std::string(kPassphrase)) {
        // Inserted at the front so that callers can write only the arguments, such as {"-C",
        // target}.
        args.insert(args.begin(), archive);
        ProcessOptions options;
        // With no passphrase the variable is removed rather than left as it is, so a value in the
        // test runner's own environment cannot reach the unsealer.
        if (passphrase)
            options.env["LOCKVANE_PASSPHRASE"] = *passphrase;
        else
            options.unsetEnv.push_back("LOCKVANE_PASSPHRASE");
        // The result's exit code and output are returned whatever they are; each test checks them
        // itself.
        ProcessResult result = RunRecipient(args, options);
        // Every run fails the test if a sanitizer or undefined-behaviour report shows on stderr,
        // even when the exit code is the one expected.
        EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
        return result;
    }

    // Holds every archive a test writes and is removed with the fixture.
    TempDir m_dir;
    // Only ever increases, so each Write in a test gets a new file name.
    int m_nArchives = 0;
};

// Everything under `root` by relative path, links and folders included:
// "F <bytes>", "D", or "L <target>".
std::map<std::string, std::string> Snapshot(const std::string& root) {
    // Keys are paths relative to root, so two trees compare equal only if every name, kind, link
    // target and byte matches.
    std::map<std::string, std::string> out;
    // A root that does not exist gives an empty map, so "nothing was extracted" compares equal to
    // {}.
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The directory iterator does not follow links to folders by default, so a link to a
        // folder is recorded once as "L" and never descended.
        const std::string rel = it->path().lexically_relative(root).string();  // links not resolved
        // The link test comes first because is_directory follows links: a link to a folder would
        // otherwise be recorded as "D".
        if (it->is_symlink())
            out[rel] = "L " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "D";
        else {
            // The whole content goes into the value, so an empty file maps to "F " and any changed
            // byte makes the maps differ.
            Bytes b = ReadFileBytes(it->path().string());
            out[rel] = "F " + std::string(b.begin(), b.end());
        }
    }
    // The map is ordered by path, so a failed comparison prints both trees in the same order.
    return out;
}

// True if any file or folder at any depth has a name beginning ".unsealing-"; rfind with position
// 0 only matches at the start of the name.
bool HasLeftovers(const std::string& root) {
    // A target that was never made has no leftovers.
    if (!fs::exists(root)) return false;
    // The recursive walk does not follow links to folders, so staging names outside the tree are
    // never found through a link.
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().rfind(".unsealing-", 0) == 0) return true;
    return false;
}

// Uses lstat, so a link reports its own mode and time rather than its target's. A failure is
// recorded, and a zeroed struct is still returned.
struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Copies the characters of s byte for byte, with no terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes the entry by value and returns the copy, so a call such as E::File(...) can be wrapped
// directly.
E Timed(E e, int64_t seconds, uint32_t nanoseconds) {
    e.mtimeSeconds = seconds;
    e.mtimeNanoseconds = nanoseconds;
    return e;
}

// A tree as a user would seal it: modes, times, an empty folder, names with
// a backslash, links that stay inside and links that leave.
std::vector<E> SampleTree() {
    // Holds 6 files, 3 declared folders and 5 links. The folder "keys" is never declared and
    // exists only through its file's path. "escape", "absolute" and "docs/sneaky" point outside
    // the target.
    return {
        Timed(E::Folder("bin", 0755), 1600000001, 111),
        Timed(E::File("bin/run.sh", Text("#!/bin/sh\necho hi\n"), 0755), 1600000002, 222),
        Timed(E::File("keys/id_ed25519", Text("private key"), 0600), 1600000003, 333),
        Timed(E::Folder("empty", 0700), 1600000004, 444),
        Timed(E::Folder("docs", 0750), 1600000005, 555),
        Timed(E::File("docs/report.txt", SampleBytes(200000, 7), 0640, true), 1600000006, 666),
        Timed(E::Link("docs/latest", "report.txt"), 1600000007, 777),
        Timed(E::Link("docs/run", "../bin/run.sh"), 1600000008, 888),
        Timed(E::File("back\\slash.txt", Text("one name, not a folder")), 1600000009, 999),
        Timed(E::File("setuid", Text("no set-uid on the way back"), 04755), 1600000010, 0),
        E::Link("escape", "../outside"),
        E::Link("absolute", "/etc/passwd"),
        E::Link("docs/sneaky", "latest/../../.."),
        E::File("empty.txt", {}),
    };
}

TEST_F(Format2StubTest, ListTestAndExtractATreeWithModesTimesFoldersAndLinks) {
    // On Windows this test is skipped; the Windows test further down covers what that stub does.
    if (WindowsStubRuns()) GTEST_SKIP() << "modes, links and a '\\' inside a name are Linux's; the Windows stub skips links and such names (WindowsPlanTest and the Windows case below)";
    // One archive serves the listing, the test and the extraction below.
    const std::string archive = Write(SampleTree());

    // The names are sealed: no passphrase, no listing.
    ProcessResult noPass = Run(archive, {"-l"}, std::nullopt);
    // With no passphrase the run exits 64 and prints no names, because names are inside the sealed
    // index.
    EXPECT_EQ(noPass.exitCode, 64) << noPass.err;
    EXPECT_EQ(noPass.out.find("run.sh"), std::string::npos);

    ProcessResult list = Run(archive, {"-l"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // These are the entry counts as sealed. "keys" is not counted because the archive has no entry
    // for it.
    EXPECT_NE(list.out.find("6 files, 3 folders and 5 links"), std::string::npos) << list.out;
    // Each expected line fixes the column layout of a listing line. The backslash name is listed
    // as one name at the top level.
    for (const char* line : {"file         200000  docs/report.txt\n", "folder               empty/\n",
                             "link                 docs/latest -> report.txt\n", "  back\\slash.txt\n",
                             "file              0  empty.txt\n"})
        EXPECT_NE(list.out.find(line), std::string::npos) << line << "\n" << list.out;

    // Testing checks every file and names the links extraction would skip.
    ProcessResult test = Run(archive, {"-t"});
    // Testing ends with 3, not 0, even though every file checks out, because three links would be
    // skipped by extraction.
    EXPECT_EQ(test.exitCode, 3) << test.err;
    EXPECT_NE(test.out.find("OK  docs/report.txt"), std::string::npos) << test.out;
    // Only the three links that lead outside are named; docs/latest and docs/run stay inside the
    // target and are not reported.
    for (const char* link : {"\"escape\"", "\"absolute\"", "\"docs/sneaky\""})
        EXPECT_NE(test.err.find("skipped link " + std::string(link)), std::string::npos) << test.err;

    // The target "out" does not exist yet, so the unsealer must create it. The parent is kept so
    // that "../outside" can be checked afterwards.
    TempDir parent;
    const std::string target = parent / "out";
    // This is the extraction itself; the listing and testing runs before it wrote nothing.
    ProcessResult r = Run(archive, {"-C", target});
    // The run ends with 3 because of the skipped links, although every file was written.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // The two links with plain targets are shown with them; docs/sneaky is checked by name only.
    for (const char* link : {"\"escape\" -> \"../outside\"", "\"absolute\" -> \"/etc/passwd\"", "\"docs/sneaky\""})
        EXPECT_NE(r.err.find("skipped link " + std::string(link)), std::string::npos) << r.err;
    // The same sample bytes the archive sealed for docs/report.txt, rebuilt here for the
    // comparison.
    const Bytes report = SampleBytes(200000, 7);
    // The expected tree includes "keys" as a folder and none of the three skipped links.
    const std::map<std::string, std::string> expected = {
        {"bin", "D"},
        {"bin/run.sh", "F #!/bin/sh\necho hi\n"},
        {"keys", "D"},
        {"keys/id_ed25519", "F private key"},
        {"empty", "D"},
        {"docs", "D"},
        {"docs/report.txt", "F " + std::string(report.begin(), report.end())},
        {"docs/latest", "L report.txt"},
        {"docs/run", "L ../bin/run.sh"},
        {"back\\slash.txt", "F one name, not a folder"},
        {"setuid", "F no set-uid on the way back"},
        {"empty.txt", "F "},
    };
    // Snapshot does not follow links, so this compares link targets as text.
    EXPECT_EQ(Snapshot(target), expected);
    // Reading through docs/run follows "../bin/run.sh" inside the target, which shows the relative
    // link resolves among the extracted files.
    EXPECT_EQ(ReadFileBytes(target + "/docs/run"), Text("#!/bin/sh\necho hi\n"));  // the link works

    // One row of the metadata table checked against lstat below.
    struct Meta {
        const char* path;
        // Links have no mode of their own to check, so 0 marks rows whose mode is skipped.
        mode_t mode;  // 0: not checked (links)
        int64_t seconds;
        long nanoseconds;
    };
    // setuid was sealed as 04755 but is expected as 0755: the mask of 07777 below includes the
    // set-uid bit, so a kept set-uid bit would fail. back\slash.txt had no mode given and is
    // expected as 0644.
    const Meta metas[] = {
        {"bin", 0755, 1600000001, 111},      {"bin/run.sh", 0755, 1600000002, 222},
        {"keys/id_ed25519", 0600, 1600000003, 333}, {"empty", 0700, 1600000004, 444},
        {"docs", 0750, 1600000005, 555},     {"docs/report.txt", 0640, 1600000006, 666},
        {"docs/latest", 0, 1600000007, 777}, {"docs/run", 0, 1600000008, 888},
        {"back\\slash.txt", 0644, 1600000009, 999}, {"setuid", 0755, 1600000010, 0},
    };
    // Times are checked for links too; Lstat gives the link's own time.
    for (const Meta& m : metas) {
        const struct stat st = Lstat(target + "/" + m.path);
        if (m.mode) {
            EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
        }
        // Both seconds and nanoseconds must match, so times come back at full precision.
        EXPECT_EQ(st.st_mtim.tv_sec, m.seconds) << m.path;
        EXPECT_EQ(st.st_mtim.tv_nsec, m.nanoseconds) << m.path;
    }
    // A finished extraction leaves no staging folder behind.
    EXPECT_FALSE(HasLeftovers(target));
    // "escape" would point here if it had been made.
    EXPECT_FALSE(fs::exists(parent / "outside"));
    // The summary counts 2 links: the 5 sealed, less the 3 skipped.
    EXPECT_NE(r.err.find("6 files, 3 folders and 2 links unsealed into"), std::string::npos) << r.err;
}

TEST_F(Format2StubTest, WrongShortOrOverlongPassphrasesWriteNothing) {
    // A one-file archive sealed under the default passphrase.
    const std::string archive = Write({E::File("a.txt", Text("data"))});
    // A wrong passphrase, a shorter one, and one of 1025 bytes, each with the message it must
    // produce.
    struct Case {
        std::string passphrase;
        const char* message;
    } cases[] = {
        {"hand made 3", "passphrase is not correct"},
        {"hand", "passphrase is not correct"},
        {std::string(1025, 'x'), "longer than 1024 bytes"},
    };
    // Each passphrase gets a fresh parent, so the check for an empty parent covers all three modes
    // of that case.
    for (const Case& c : cases) {
        TempDir parent;
        // Extraction, testing and listing must each fail the same way: exit 1 and the same
        // message.
        for (const auto& args : std::vector<std::vector<std::string>>{{"-C", parent / "t"}, {"-t"}, {"-l"}}) {
            ProcessResult r = Run(archive, args, c.passphrase);
            // The failure message shows the passphrase length and mode; the 1025-byte one is not
            // printed itself.
            EXPECT_EQ(r.exitCode, 1) << c.passphrase.size() << " " << args[0] << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // The entry name must not leak into standard output.
            EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
        }
        // Even the -C run created nothing, not even the target folder "t".
        EXPECT_TRUE(fs::is_empty(parent.Path()));
    }
}

TEST_F(Format2StubTest, APassphraseOfAThousandBytesWorks) {
    std::string passphrase;
    // Builds exactly 1000 bytes, cycling through the letters a to z: index 0 is 'a', 25 is 'z', 26
    // is 'a' again, up to index 999.
    for (int i = 0; passphrase.size() < 1000; ++i) passphrase += char('a' + i % 26);
    Format2Build build;
    // The archive is sealed under this passphrase instead of the default one.
    build.passphrase = passphrase;
    build.entries = {E::File("long.txt", Text("sealed under a long passphrase"))};
    const std::string archive = Write(build);
    const std::string target = m_dir / "long";
    // The same 1000 bytes are given to the unsealer through its environment.
    ProcessResult r = Run(archive, {"-C", target}, passphrase);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(target + "/long.txt"), Text("sealed under a long passphrase"));
    // One byte less is another passphrase.
    ProcessResult wrong = Run(archive, {"-t"}, passphrase.substr(0, 999));
    // Exit 1 is the wrong-passphrase result, not damage.
    EXPECT_EQ(wrong.exitCode, 1) << wrong.err;
}

// Names that would reach outside the target cannot stand in an authentic
// index: the whole archive is refused as damaged and nothing is written.
// A backslash, a drive letter or a leading dot are ordinary characters.
TEST_F(Format2StubTest, HostileNamesRefuseTheWholeArchive) {
    // Backslashes and drive letters are ordinary on Linux but hostile on Windows, so this test
    // runs only on Linux.
    if (WindowsStubRuns()) GTEST_SKIP() << "some of these names are ordinary on Linux but hostile on Windows (WindowsPlanTest)";
    // Each name reaches outside the target or is not a clean relative path. ".." is tried as a
    // folder and "../up" as a link, so every entry kind is covered.
    const std::vector<std::pair<std::string, Format2EntryType>> hostile = {
        {"../x", Format2EntryType::File},   {"a/../../x", Format2EntryType::File},
        {"/abs", Format2EntryType::File},   {"./a", Format2EntryType::File},
        {"a//b", Format2EntryType::File},   {"..", Format2EntryType::Folder},
        {"../up", Format2EntryType::Link},  {std::string("nul\0x", 5), Format2EntryType::File},
    };
    // Each hostile name is tried in its own archive.
    for (const auto& [name, type] : hostile) {
        // Names are traced in printable form, since one holds a NUL byte.
        SCOPED_TRACE(PrintableName(name));
        Format2Build build;
        build.entries = {E::File("good.txt", Text("harmless")), E::File("victim", Text("x")), E::Link("l", "good.txt")};
        // The hostile name is put into the index before it is sealed, so the archive is authentic
        // and the refusal comes from the name itself. Name and type are captured by copy for use
        // in the lambda.
        build.editIndex = [&, name = name, type = type](std::vector<Format2Entry>& entries) {
            // A link's name replaces "l", the third entry; any other kind replaces "victim", the
            // second, so "good.txt" always comes first and unchanged.
            Format2Entry& e = entries[type == Format2EntryType::Link ? 2 : 1];
            // Turning the file into a folder clears its size and data length, since a folder
            // carries no data.
            if (type == Format2EntryType::Folder) {
                e.type = Format2EntryType::Folder;
                e.size = 0;
                e.dataLength = 0;
            }
            e.name = name;
        };
        // Only a folder edit drops a stream; a file or link keeps its own.
        if (type == Format2EntryType::Folder) {
            // A folder has no stream: the victim's goes, so the streams still tile the data.
            build.editStreams = [](std::vector<Bytes>& streams) { streams.pop_back(); };
        }
        // Each hostile archive is written fresh, so Write's counter gives it its own file name.
        const std::string archive = Write(build);
        TempDir parent;
        ProcessResult r = Run(archive, {"-C", parent / "t"});
        // Exit 2 marks the whole archive as damaged, even though good.txt is harmless.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        // Nothing is written at all: the target "t" itself does not appear.
        EXPECT_TRUE(fs::is_empty(parent.Path()));
        // Testing refuses it too, before checking any file.
        ProcessResult t = Run(archive, {"-t"});
        EXPECT_EQ(t.exitCode, 2) << t.err;
    }

    // On Linux these are single names: a backslash, a drive prefix and a leading dot are ordinary
    // characters.
    const std::string ordinary = Write({E::File("..\\x", Text("1")), E::File("C:x", Text("2")),
                                        E::File("a\\..\\..\\b", Text("3")), E::File(".hidden", Text("4"))});
    const std::string target = m_dir / "ordinary";
    ProcessResult r = Run(ordinary, {"-C", target});
    // Unlike the hostile names above, these extract with exit 0.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each is written as one file directly in the target, its name unchanged.
    EXPECT_EQ(Snapshot(target), (std::map<std::string, std::string>{
                                    {"..\\x", "F 1"}, {"C:x", "F 2"}, {"a\\..\\..\\b", "F 3"}, {".hidden", "F 4"}}));
}

TEST_F(Format2StubTest, DuplicateNamesAreAllKeptUnderFreeNames) {
    // The archive has a link, and the Windows stub skips links.
    if (WindowsStubRuns()) GTEST_SKIP() << "the case includes a link, which the Windows stub skips";
    // There are two files named x.txt, a name already taken as "x (2).txt", a file and a folder
    // both named "d", and a link also named x.txt.
    const std::string archive = Write({E::File("x.txt", Text("first")), E::File("x.txt", Text("second")),
                                       E::File("x (2).txt", Text("third")), E::File("d", Text("a file")),
                                       E::Folder("d"), E::File("d/e", Text("inside")), E::Link("x.txt", "d/e")});
    const std::string target = m_dir / "dups";
    ProcessResult r = Run(archive, {"-C", target});
    // Renaming duplicates is not an error: the run ends with 0.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first x.txt keeps its name. The second cannot take "x (2).txt", which a later entry
    // holds, so it becomes "x (3).txt", and the link becomes "x (4).txt". The folder d keeps "d",
    // because d/e needs it, and the file becomes "d (2)".
    EXPECT_EQ(Snapshot(target), (std::map<std::string, std::string>{{"x.txt", "F first"},
                                                                     {"x (3).txt", "F second"},
                                                                     {"x (2).txt", "F third"},
                                                                     {"d (2)", "F a file"},
                                                                     {"d", "D"},
                                                                     {"d/e", "F inside"},
                                                                     {"x (4).txt", "L d/e"}}));
    // Entries are numbered from 1 in messages: the second x.txt is "entry 2".
    EXPECT_NE(r.err.find("entry 2 is written as \"x (3).txt\""), std::string::npos) << r.err;
    // The message names the clash between the file and the folder.
    EXPECT_NE(r.err.find("\"d\" is also a folder"), std::string::npos) << r.err;
}

// The Windows stub: names Windows cannot hold and links are skipped, each
// named, the rest is extracted and the run ends with 3; names that differ
// only in letter case are numbered; names hostile on Windows (a drive, a
// ".." between backslashes, a UNC path) refuse the whole archive.
TEST_F(Format2StubTest, WindowsSkipsWhatItCannotHoldAndRefusesItsHostileNames) {
    // Runs only with the Windows stub; the Linux side of these rules is in WindowsPlanTest.
    if (!WindowsStubRuns()) GTEST_SKIP() << "Windows' own rules (WindowsPlanTest covers them here)";
    // Holds a device name, a trailing dot, a stream suffix, a backslash, two names that differ
    // only in case, a link, an empty folder and a dated file in a folder.
    const std::string archive =
        Write({E::File("ok.txt", Text("fine")), E::File("CON.txt", Text("device")), E::File("end.", Text("dot")),
               E::File("f.txt:s", Text("stream")), E::File("back\\slash", Text("bs")), E::File("Same.txt", Text("one")),
               E::File("SAME.TXT", Text("two")), E::Link("l", "ok.txt"), E::Folder("empty"),
               Timed(E::File("deep/dated.txt", Text("dated")), 1600000006, 0)});
    const std::string target = m_dir / "win";
    ProcessResult r = Run(archive, {"-C", target});
    // The run ends with 3 because five entries are skipped, though the rest are written.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // SAME.TXT is numbered by putting " (2)" before the extension, keeping its capitals. The
    // folder "deep" appears only through deep/dated.txt.
    EXPECT_EQ(Snapshot(target),
              (std::map<std::string, std::string>{{"ok.txt", "F fine"}, {"Same.txt", "F one"}, {"SAME (2).TXT", "F two"},
                                                  {"empty", "D"}, {"deep", "D"}, {"deep/dated.txt", "F dated"}}));
    // Times come back through SetFileTime.
    EXPECT_EQ(Lstat(target + "/deep/dated.txt").st_mtime, 1600000006);
    // Each skipped entry is named on stderr. The backslash name is matched by its tail, "slash\"",
    // only.
    for (const char* shown : {"\"CON.txt\"", "\"end.\"", "\"f.txt:s\"", "slash\"", "link \"l\""})
        EXPECT_NE(r.err.find(shown), std::string::npos) << shown << "\n" << r.err;
    // Each hostile name goes into its own two-entry archive with a harmless ok.txt first.
    for (const char* name : {"C:/x", "a:b", "..\\x", "\\\\server\\share/x"}) {
        const std::string hostile = Write({E::File("ok.txt", Text("fine")), E::File(name, Text("bad"))});
        // Each run uses the same target, which is never created, so the next name starts from the
        // same state.
        const std::string into = m_dir / "hostile";
        r = Run(hostile, {"-C", into});
        // On Windows the refusal ends with 3, and the harmless ok.txt is not written either.
        EXPECT_EQ(r.exitCode, 3) << name << "\n" << r.err;
        EXPECT_NE(r.err.find("refused name"), std::string::npos) << r.err;
        // Not even the target folder is created.
        EXPECT_FALSE(fs::exists(into)) << name;
    }
}

// Letter case in every script: on Windows the stub numbers names that
// Windows itself takes as one (Armenian, Cherokee, fullwidth letters), and
// keeps apart those it does not (ß and SS, the dotless i and I); on Linux
// every name is its own.
TEST_F(Format2StubTest, NamesThatDifferOnlyInLetterCaseAreNumberedInEveryScriptOnWindows) {
    // Armenian, Cherokee and fullwidth pairs, ß against SS, and dotless ı against I.
    const std::string archive = Write({E::File("աշուն.txt", Text("small")), E::File("ԱՇՈՒՆ.txt", Text("capital")),
                                       E::File("ꭰ", Text("cherokee small")), E::File("Ꭰ", Text("cherokee capital")),
                                       E::File("ａｂｃ", Text("fullwidth small")), E::File("ＡＢＣ", Text("fullwidth capital")),
                                       E::File("straße", Text("sharp s")), E::File("STRASSE", Text("two s")),
                                       E::File("ısı", Text("dotless")), E::File("ISI", Text("capital I"))});
    const std::string target = m_dir / "cases";
    ProcessResult r = Run(archive, {"-C", target});
    // Numbering is not an error on either system.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // On Linux every name is written as sealed.
    std::map<std::string, std::string> expected = {
        {"աշուն.txt", "F small"},      {"ԱՇՈՒՆ.txt", "F capital"},      {"ꭰ", "F cherokee small"},
        {"Ꭰ", "F cherokee capital"},   {"ａｂｃ", "F fullwidth small"}, {"ＡＢＣ", "F fullwidth capital"},
        {"straße", "F sharp s"},       {"STRASSE", "F two s"},          {"ısı", "F dotless"},
        {"ISI", "F capital I"}};
    // Only the Windows stub changes names, and only for the three pairs Windows takes as one.
    if (WindowsStubRuns()) {
        // The capital name of each pair is the later entry, so it is the one numbered: " (2)" goes
        // before ".txt" or at the end of a name without an extension.
        for (const auto& [from, to] :
             {std::pair{"ԱՇՈՒՆ.txt", "ԱՇՈՒՆ (2).txt"}, std::pair{"Ꭰ", "Ꭰ (2)"}, std::pair{"ＡＢＣ", "ＡＢＣ (2)"}}) {
            expected[to] = expected[from];
            expected.erase(from);
            // Each rename is also reported on stderr.
            EXPECT_NE(r.err.find(std::string("written as \"") + to + "\""), std::string::npos) << to << "\n" << r.err;
        }
    }
    EXPECT_EQ(Snapshot(target), expected) << r.err;
}

// Payload offsets of a small archive's parts, for damage.
struct Parts {
    // Streams begin right after the fixed-size header.
    uint64_t streams = kF2HeaderSize;
    uint64_t index = 0;
    uint64_t footer = 0;
    uint64_t size = 0;
};

// Finds the parts from the end: the footer is the last kF2FooterSize bytes, and the index lies
// just before it, as long as the footer says.
Parts PartsOf(const Bytes& payload) {
    Parts p;
    p.size = payload.size();
    p.footer = p.size - kF2FooterSize;
    uint64_t indexLength = 0;
    // Reads the index length as a little-endian 64-bit value from footer bytes 16 to 23. For
    // example, bytes 40 01 00 00 00 00 00 00 give 0x140 = 320, so the index starts 320 bytes
    // before the footer.
    for (int i = 0; i < 8; ++i) indexLength |= uint64_t(payload[p.footer + 16 + i]) << (8 * i);
    // The index ends where the footer begins, so its start is the footer offset less its length.
    p.index = p.footer - indexLength;
    return p;
}

TEST_F(Format2StubTest, FlippedBitsAndTruncationsLeaveNothingUnderAFinalName) {
    Format2Build build;
    // A folder, a file of 70000 bytes, a small file, a link and a file of 3000 bytes, so damage
    // can fall in several streams and in the index entries.
    build.entries = {E::Folder("f"), E::File("f/big.bin", SampleBytes(70000, 3)), E::File("small.txt", Text("tiny")),
                     E::Link("f/l", "big.bin"), E::File("z.bin", SampleBytes(3000, 4), 0644, true)};
    // The bare payload; the stub is read separately, so each damaged copy can be written onto the
    // stub.
    const Bytes payload = build.Build();
    // The stub bytes are read once and reused for every damaged archive.
    const Bytes stub = ReadFileBytes(RecipientProgram("Unsealer.exe"));
    const Parts parts = PartsOf(payload);

    // Every part of the payload, and its edges, in a sample a few hundred runs long.
    std::vector<uint64_t> spots;
    // Every fifth header byte.
    for (uint64_t at = 0; at < kF2HeaderSize; at += 5) spots.push_back(at);
    // Every 1499th byte of the streams.
    for (uint64_t at = parts.streams; at < parts.index; at += 1499) spots.push_back(at);
    // A few fixed offsets near the start of the streams, and the last stream byte, which the
    // stride above can step over.
    for (uint64_t at : {parts.streams + 23, parts.streams + 24, parts.streams + 24 + 65552,
                        parts.streams + 24 + 65553, parts.index - 1})
        spots.push_back(at);
    // Every thirteenth index byte.
    for (uint64_t at = parts.index; at < parts.footer; at += 13) spots.push_back(at);
    // Every third footer byte.
    for (uint64_t at = parts.footer; at < parts.size; at += 3) spots.push_back(at);

    const std::string path = m_dir / "damaged.exe";
    // Writes stub plus the given payload over the same file each time and makes it executable, as
    // Write would.
    const auto writeArchive = [&](const Bytes& appended) {
        Bytes bytes = stub;
        bytes.insert(bytes.end(), appended.begin(), appended.end());
        WriteFileBytes(path, bytes);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    TempDir parent;
    const std::string target = parent / "t";
    // Both testing and extraction must report damage with exit 2, and nothing may appear under the
    // parent, not even the target.
    const auto expectNothingWritten = [&](const std::string& what) {
        ProcessResult t = Run(path, {"-t"});
        EXPECT_EQ(t.exitCode, 2) << what << ": " << t.err;
        ProcessResult x = Run(path, {"-C", target});
        EXPECT_EQ(x.exitCode, 2) << what << ": " << x.err;
        EXPECT_TRUE(fs::is_empty(parent.Path())) << what;
        // The target is removed even after a failure, so each round starts from an empty parent.
        fs::remove_all(target);
    };
    // Each spot gets one damaged copy with one bit flipped.
    for (std::size_t i = 0; i < spots.size(); ++i) {
        Bytes flipped = payload;
        // The bit number cycles with the spot's position: spot 0 flips bit 0, spot 9 flips bit 1.
        flipped[spots[i]] ^= uint8_t(1u << (i % 8));
        writeArchive(flipped);
        expectNothingWritten("bit " + std::to_string(i % 8) + " of byte " + std::to_string(spots[i]));
        // Stops at the first failure rather than repeating it for hundreds of spots.
        if (HasFailure()) return;
    }
    // Among the cuts, size minus index removes the index and footer completely; size minus streams
    // minus 1000 leaves the header and the first 1000 stream bytes; size minus 1 leaves a single
    // byte.
    for (uint64_t cut : {uint64_t(1), uint64_t(17), uint64_t(71), uint64_t(72), uint64_t(73), parts.size - parts.index,
                         parts.size - parts.streams - 1000, parts.size - 1}) {
        // Cutting drops bytes from the end of the payload.
        writeArchive(Bytes(payload.begin(), payload.end() - long(cut)));
        expectNothingWritten("cut by " + std::to_string(cut));
        if (HasFailure()) return;
    }
}

TEST_F(Format2StubTest, SalvagePutsTheIntactFilesInPlace) {
    if (WindowsStubRuns()) GTEST_SKIP() << "the case checks a link and modes, which the Windows stub does not make";
    Format2Build build;
    // a.txt's stream comes first, so streams[1] below is sub/b.bin's; the folder and the link
    // carry no stream.
    build.entries = {E::File("a.txt", Text("intact a")), E::File("sub/b.bin", SampleBytes(140000, 5)),
                     E::File("c.txt", Text("intact c"), 0600), E::Folder("empty"), E::Link("l", "a.txt")};
    // The second chunk of b.bin's stream.
    build.editStreams = [](std::vector<Bytes>& streams) { streams[1][24 + 65553 + 100] ^= 0x20; };
    // Only b.bin is damaged; the other files and the index are intact.
    const std::string archive = Write(build);

    // Testing goes on past the damaged file: c.txt is still reported OK, and the run ends with 2.
    ProcessResult t = Run(archive, {"-t"});
    EXPECT_EQ(t.exitCode, 2) << t.err;
    EXPECT_NE(t.err.find("\"sub/b.bin\" is damaged"), std::string::npos) << t.err;
    EXPECT_NE(t.out.find("OK  c.txt"), std::string::npos) << t.out;

    TempDir parent;
    // Without --salvage one damaged file keeps every file from being written, and the message
    // points to --salvage.
    ProcessResult none = Run(archive, {"-C", parent / "t"});
    EXPECT_EQ(none.exitCode, 2) << none.err;
    EXPECT_NE(none.err.find("\"sub/b.bin\" is damaged"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("--salvage"), std::string::npos) << none.err;
    EXPECT_TRUE(fs::is_empty(parent.Path()));

    // Into a target that exists: it stays, empty.
    fs::create_directory(parent / "t");
    // The run into the existing target still fails with 2.
    ProcessResult again = Run(archive, {"-C", parent / "t"});
    EXPECT_EQ(again.exitCode, 2) << again.err;
    EXPECT_TRUE(fs::is_empty(parent / "t"));

    // With --salvage the intact files, the folder and the link are put in place, but the run still
    // ends with 2.
    ProcessResult salvage = Run(archive, {"-C", parent / "t", "--salvage"});
    EXPECT_EQ(salvage.exitCode, 2) << salvage.err;
    EXPECT_NE(salvage.err.find("\"sub/b.bin\" is damaged"), std::string::npos) << salvage.err;
    // Folders and links are not counted as files: 1 of 3.
    EXPECT_NE(salvage.err.find("1 of 3 files are damaged"), std::string::npos) << salvage.err;
    EXPECT_EQ(Snapshot(parent / "t"), (std::map<std::string, std::string>{{"a.txt", "F intact a"},
                                                                           {"c.txt", "F intact c"},
                                                                           {"empty", "D"},
                                                                           {"l", "L a.txt"}}));
    // The salvaged file keeps its sealed mode of 0600.
    EXPECT_EQ(Lstat(parent / "t/c.txt").st_mode & 0777, 0600u);
    EXPECT_FALSE(HasLeftovers(parent / "t"));

    // --salvage with -t is a usage error, 64.
    ProcessResult usage = Run(archive, {"-t", "--salvage"});
    EXPECT_EQ(usage.exitCode, 64) << usage.err;
}

TEST_F(Format2StubTest, LinksAlreadyInTheTargetAreNeverFollowed) {
    // Under Wine a Unix link shows up as a plain folder, so this runs only with the Linux stub.
    if (WindowsStubRuns()) GTEST_SKIP() << "Wine shows a Unix symbolic link to a Windows program as an ordinary folder, never as a reparse point, so the check cannot be reached here";
    TempDir outside;
    // "secret" is the file that must never change.
    WriteFileText(outside / "secret", "keep me");
    TempDir target;
    // "sub" in the target is a link to the outside folder, and "file.txt" is a link to the secret
    // file.
    fs::create_directory_symlink(outside.Path(), target / "sub");
    fs::create_symlink(outside / "secret", target / "file.txt");

    // Each archive reaches through "sub" in a different way, each with a harmless ok.txt first.
    const std::vector<std::vector<E>> throughLinks = {
        {E::File("ok.txt", Text("1")), E::File("sub/evil.txt", Text("2"))},  // a file below the link
        {E::File("ok.txt", Text("1")), E::Folder("sub")},                   // the link as a folder
        {E::File("ok.txt", Text("1")), E::Link("sub/l", "x")},               // a link below it
    };
    for (const auto& entries : throughLinks) {
        // Even with --overwrite the run is refused with 3. ok.txt, which needs no link, is not
        // written either, so the refusal comes before any final name.
        ProcessResult r = Run(Write(entries), {"-C", target.Path(), "--overwrite"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(target / "ok.txt"));
        // The outside folder still holds only the unchanged secret.
        EXPECT_EQ(Snapshot(outside.Path()), (std::map<std::string, std::string>{{"secret", "F keep me"}}));
    }

    // A file whose name is a link: refused without --overwrite; with it the
    // link itself is replaced, never what it points at.
    const std::string onLink = Write({E::File("file.txt", Text("new"), 0600)});
    // Without --overwrite the existing name, a link here, is refused with 3.
    ProcessResult refused = Run(onLink, {"-C", target.Path()});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    // With --overwrite the link itself is replaced by a regular file.
    ProcessResult replaced = Run(onLink, {"-C", target.Path(), "--overwrite"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_FALSE(fs::is_symlink(target / "file.txt"));
    EXPECT_EQ(ReadFileBytes(target / "file.txt"), Text("new"));
    EXPECT_EQ(Snapshot(outside.Path()), (std::map<std::string, std::string>{{"secret", "F keep me"}}));
    // The secret keeps the mode it was written with, 0644 less the umask; the archive's 0600 never
    // reached it.
    EXPECT_EQ(Lstat(outside / "secret").st_mode & 0777, 0644u & ~CurrentUmask());
}

TEST_F(Format2StubTest, NamesSelectWhatIsListedTestedAndExtracted) {
    // A name holding '\' cannot exist on Windows.
    if (WindowsStubRuns()) GTEST_SKIP() << "the case selects a name with a '\\' inside, which Windows cannot hold";
    // Folder/subway.txt shares the prefix "sub" with Folder/sub, to show selection matches whole
    // path parts.
    const std::string archive =
        Write({E::Folder("Folder"), E::File("Folder/sub/a.txt", Text("a")), E::File("Folder/subway.txt", Text("w")),
               E::File("top\\b.txt", Text("b")), E::Link("Folder/l", "sub/a.txt"), E::Folder("Folder/empty")});
    // The names given on the command line, and the tree that extraction must produce for them.
    struct Case {
        std::vector<std::string> selection;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {{"Folder/sub"}, {{"Folder", "D"}, {"Folder/sub", "D"}, {"Folder/sub/a.txt", "F a"}}},
        {{"top\\b.txt"}, {{"top\\b.txt", "F b"}}},
        {{"./Folder/empty/"}, {{"Folder", "D"}, {"Folder/empty", "D"}}},
        {{"Folder/l", "top\\b.txt"}, {{"Folder", "D"}, {"Folder/l", "L sub/a.txt"}, {"top\\b.txt", "F b"}}},
    };
    // Each case extracts into its own target, sel0 to sel3.
    int n = 0;
    for (const Case& c : cases) {
        // Each case is traced by its first selected name.
        SCOPED_TRACE(c.selection.front());
        const std::string target = m_dir / ("sel" + std::to_string(n++));
        // The selected names follow the options as plain arguments.
        std::vector<std::string> args = {"-C", target};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        ProcessResult r = Run(archive, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Only the selected entries and the folders above them appear.
        EXPECT_EQ(Snapshot(target), c.expected);
    }
    // Selection also limits listing: one file and no "subway".
    ProcessResult list = Run(archive, {"-l", "Folder/sub"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("1 file (sizes"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("subway"), std::string::npos) << list.out;
    // Selection also limits testing: the backslash name is checked alone.
    ProcessResult test = Run(archive, {"-t", "top\\b.txt"});
    EXPECT_EQ(test.exitCode, 0) << test.err;
    EXPECT_NE(test.out.find("OK  top\\b.txt\n1 file checked"), std::string::npos) << test.out;
    // '\' is not a separator here: "top/b.txt" names nothing.
    const std::string none = m_dir / "none";
    // No entry is named "top/b.txt", so the run ends with 3 and does not create the target.
    ProcessResult missing = Run(archive, {"-C", none, "top/b.txt"});
    EXPECT_EQ(missing.exitCode, 3) << missing.err;
    EXPECT_NE(missing.err.find("nothing in the archive is named \"top/b.txt\""), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(Format2StubTest, AKilledRunsStagingFolderIsRemovedButNotALiveOne) {
    // Needs a POSIX flock, which the Windows stub cannot see.
    if (WindowsStubRuns()) GTEST_SKIP() << "the live run is faked with a POSIX lock, which a Windows program does not see";
    const std::string archive = Write({E::File("a.txt", Text("a"))});
    TempDir target;
    // Staging folders use the ".unsealing-" prefix that HasLeftovers looks for.
    const std::string dead = target / ".unsealing-00000000000000aa";
    const std::string live = target / ".unsealing-00000000000000bb";
    // Each staging folder holds a partial file, like an interrupted run.
    for (const std::string& folder : {dead, live}) {
        fs::create_directory(folder);
        WriteFileText(folder + "/0", "half a file");
    }
    // Holding an exclusive flock on the live folder makes it look in use. The CFd keeps the
    // descriptor, and so the lock, open until the test ends, and O_CLOEXEC keeps child processes
    // from inheriting it.
    CFd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

    // Extraction succeeds with both staging folders present.
    ProcessResult r = Run(archive, {"-C", target.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The removal of the dead folder is reported by its full path.
    EXPECT_NE(r.err.find("removed \"" + dead + "\""), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dead));
    // The live folder and its partial file are left alone.
    EXPECT_TRUE(fs::exists(live + "/0"));
    EXPECT_EQ(ReadFileBytes(target / "a.txt"), Text("a"));
}

TEST_F(Format2StubTest, ExistingFilesAreReplacedOnlyWithOverwrite) {
    const std::string archive = Write({E::File("new.txt", Text("new")), E::File("d/old.txt", Text("replacement"))});
    TempDir target;
    // A 5-byte file already sits where d/old.txt will go.
    WriteSampleFile(target / "d/old.txt", 5, 9);
    // Without --overwrite the clash is refused with 3.
    ProcessResult refused = Run(archive, {"-C", target.Path()});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_NE(refused.err.find("d/old.txt\" already exists"), std::string::npos) << refused.err;
    // new.txt has no clash but is not written either: the refusal comes before any file is
    // written.
    EXPECT_FALSE(fs::exists(target / "new.txt"));
    // With --overwrite the whole archive goes in.
    ProcessResult replaced = Run(archive, {"-C", target.Path(), "--overwrite"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_EQ(ReadFileBytes(target / "d/old.txt"), Text("replacement"));
    // Replacing leaves no staging folder behind.
    EXPECT_FALSE(HasLeftovers(target.Path()));
}


// The footer says where the archive begins; bytes slipped in between the
// program and that point (or a payload reaching into the program) are damage.
TEST_F(Format2StubTest, TheArchiveMustBeginWhereTheProgramEnds) {
    Format2Build build;
    build.entries = {E::File("a.txt", Text("a"))};
    const Bytes payload = build.Build();
    const Bytes stub = ReadFileBytes(RecipientProgram("Unsealer.exe"));
    // One stray byte and 4096 stray bytes between stub and payload are both refused.
    for (const int slack : {1, 4096}) {
        Bytes bytes = stub;
        // The stray bytes are zeros.
        bytes.insert(bytes.end(), std::size_t(slack), 0);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        const std::string path = m_dir / ("slack" + std::to_string(slack) + ".exe");
        WriteFileBytes(path, bytes);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        TempDir parent;
        // The archive is run as a whole program, as Write would leave it.
        ProcessResult r = Run(path, {"-C", parent / "t"});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        // The message names the gap, and the run ends with 2.
        EXPECT_NE(r.err.find("does not begin where the program ends"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(parent.Path()));
    }
}

// A folder of the target that is another file system (a tmpfs mounted there;
// skipped where mounting is not allowed): a checked file cannot be renamed
// across, so it is copied, with its mode and time, and the staging folder
// still goes.
TEST_F(Format2StubTest, AMountPointInsideTheTargetGetsCopies) {
    // Needs a tmpfs mount and a link, which only the Linux stub sees as such.
    if (WindowsStubRuns()) GTEST_SKIP() << "the case mounts a tmpfs and makes a link, neither of which a Windows program sees as on Linux";
    TempDir target;
    const std::string mounted = target / "mnt";
    fs::create_directory(mounted);
    // Mounting needs privilege; where it is refused the test is skipped rather than failed.
    if (::mount("lockvane-test", mounted.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Unmounts on every way out of the test, including a failed ASSERT; MNT_DETACH lets the
    // unmount go ahead even while something is still open there.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};

    // top.txt stays on the target's file system and can be renamed into place. across.bin goes
    // under the tmpfs with a mode and time. The link is made there as well.
    const std::string archive = Write({E::File("top.txt", Text("renamed")),
                                       Timed(E::File("mnt/across.bin", SampleBytes(150000, 2), 0750), 1650000000, 5),
                                       E::Link("mnt/l", "across.bin")});
    ProcessResult r = Run(archive, {"-C", target.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The copy must keep the content, the mode 0750, and the time to the nanosecond.
    EXPECT_EQ(ReadFileBytes(mounted + "/across.bin"), SampleBytes(150000, 2));
    const struct stat st = Lstat(mounted + "/across.bin");
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    // The link is made under the mount unchanged.
    EXPECT_EQ(fs::read_symlink(mounted + "/l"), "across.bin");
    EXPECT_EQ(ReadFileBytes(target / "top.txt"), Text("renamed"));
    // The staging folder is removed although one file was copied across rather than renamed.
    EXPECT_FALSE(HasLeftovers(target.Path()));
}

// A stop signal while files are being checked: the run ends by that signal,
// and neither a final name nor the staging folder nor the target it made
// is left.
TEST_F(Format2StubTest, AStopSignalWhileStagingLeavesNothing) {
    // A POSIX signal would end Wine itself, so this runs only with the Linux stub.
    if (WindowsStubRuns()) GTEST_SKIP() << "a POSIX signal ends Wine itself; the Windows stub stops on a console control event";
    // Two GiB of zeros, compressed: small to seal, a while to unseal.
    ASSERT_TRUE(InitFormat2Crypto());
    const std::string archive = m_dir / "zeros.exe";
    // The archive starts as a copy of the stub, and the payload is appended to it.
    ASSERT_TRUE(CopyFileReplacing(RecipientProgram("Unsealer.exe"), archive));
    {
        // Opened for appending, so the payload lands right after the stub.
        FilePtr out = OpenFile(archive, "ab");
        ASSERT_TRUE(out);
        // The minimum cost keeps key derivation cheap, so the run soon reaches staging.
        const Format2Header header = NewFormat2Header(kFormat2MinimumCost);
        uint8_t headerBytes[kF2HeaderSize];
        EncodeFormat2Header(header, headerBytes);
        ASSERT_EQ(std::fwrite(headerBytes, 1, sizeof headerBytes, out.get()), sizeof headerBytes);
        CFormat2Key master;
        // The key comes from kPassphrase, the same passphrase the child gets in its environment.
        ASSERT_TRUE(DeriveFormat2Master(kPassphrase, header, master));
        // Two entries: a small file sealed first, then a large compressed one.
        std::vector<Format2Entry> entries(2);
        entries[0].name = "small.txt";
        entries[1].name = "zeros.bin";
        entries[1].compressed = true;
        // Total length of all sealed streams, which tells where the index begins.
        uint64_t streams = 0;
        for (uint64_t n = 0; n < 2; ++n) {
            // One sealer per file, with the entry's position as n; only the second entry is
            // compressed.
            CFormat2FileSealer sealer(master, n, n == 1);
            // Each sealed piece is appended straight to the archive file.
            const Format2Sink sink = [&out](const uint8_t* data, std::size_t size) {
                return std::fwrite(data, 1, size, out.get()) == size;
            };
            // The first file is one short text. The second is written as 2048 pieces of 1 MiB, so
            // 2 GiB of zeros.
            const Bytes piece = n == 0 ? Text("written first") : Bytes(1 << 20, 0);
            for (int i = 0; i < (n == 0 ? 1 : 2048); ++i) ASSERT_TRUE(sealer.Write(piece.data(), piece.size(), sink));
            ASSERT_TRUE(sealer.Finish(sink));
            // Size is the input length and dataLength the sealed length, as the index records
            // them.
            entries[n].size = sealer.InputBytes();
            entries[n].dataLength = sealer.OutputBytes();
            streams += sealer.OutputBytes();
        }
        // The index is placed right after the streams, at header size plus total stream length.
        const std::vector<uint8_t> end = SealFormat2Index(entries, headerBytes, header, master, kF2HeaderSize + streams);
        ASSERT_EQ(std::fwrite(end.data(), 1, end.size(), out.get()), end.size());
    }
    // The block has ended, so the appended file is finished before it is made executable.
    ASSERT_EQ(::chmod(archive.c_str(), 0755), 0);

    // The target "t" does not exist yet, so the unsealer creates it, and must remove it on a
    // signal.
    TempDir parent;
    const std::string target = parent / "t";
    // Through the recipient system's runner, if any (an emulator passes the
    // signal on and ends by it as the program does).
    std::vector<std::string> argv = RecipientRunner();
    argv.insert(argv.end(), {archive, "-C", target});
    // execv needs a NULL-terminated array of char pointers; they point into argv, which lives
    // until after the fork.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Forked by hand, rather than through RunProcess, so the test can send the signal in the
    // middle of the run.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child the passphrase is set, all three standard streams go to /dev/null, and the
    // program replaces the child. Exit 127 is reached only if execv fails.
    if (pid == 0) {
        ::setenv("LOCKVANE_PASSPHRASE", kPassphrase, 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Once the staging folder is there, the files are being checked.
    bool staging = false;
    // Polls for a ".unsealing-" folder up to 2000 times, 2 ms apart, so for about four seconds.
    for (int i = 0; i < 2000 && !staging; ++i) {
        if (fs::exists(target))
            for (auto& e : fs::directory_iterator(target))
                staging = staging || e.path().filename().string().rfind(".unsealing-", 0) == 0;
        // Sleeps only while no staging folder has been seen.
        if (!staging) ::usleep(2000);
    }
    ::usleep(100000);
    ::kill(pid, SIGTERM);
    // waitpid reaps the child, and status tells whether a signal ended it.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If staging was never seen, the signal did not arrive while files were being checked.
    EXPECT_TRUE(staging) << "the run ended before it was seen staging";
    // Exiting normally would mean the 2 GiB finished before the signal came.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": it finished before the signal";
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The parent must be empty: no final name, no staging folder, and not the target the run
    // created.
    EXPECT_TRUE(fs::is_empty(parent.Path()));
}

}  // namespace
}  // namespace lockvane::test
