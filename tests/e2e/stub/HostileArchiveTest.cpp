// Unsealer.exe against archives made field by field as a hostile sender or
// a damaged transfer would make them: lying counts and bytes slipped in,
// names that cost memory or time, unusable and hostile names, control
// characters, tokens that differ in one byte, zstd frames without their
// checksum, and the leftovers of a killed run.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "HandMadeArchive.h"
#include "TestSupport.h"
#include "platform/FileUtil.h"

namespace lockvane::test {
namespace {

namespace fs = std::filesystem;

class HostileArchiveTest : public ::testing::Test {
protected:
    // `hand` with the built stub in front, as a program in the test folder.
    std::string Write(const HandArchive& hand) {
        std::string path = m_dir / ("hand" + std::to_string(m_nArchives++) + ".exe");
        hand.WriteWithStub(path);
        return path;
    }
    ProcessResult Run(const std::string& archive, std::vector<std::string> args,
                      const std::optional<std::string>& passphrase = std::nullopt, ProcessOptions options = {}) {
        args.insert(args.begin(), archive);
        if (passphrase)
            options.env["LOCKVANE_PASSPHRASE"] = *passphrase;
        else
            options.unsetEnv.push_back("LOCKVANE_PASSPHRASE");
        ProcessResult r = RunRecipient(args, options);
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
        EXPECT_EQ(r.signal, 0) << r.err;
        return r;
    }

    TempDir m_dir;
    int m_nArchives = 0;
};

HandArchive SixFiles() {
    HandArchive hand;
    for (int i = 0; i < 6; ++i) hand.records.emplace_back("f" + std::to_string(i) + ".txt", SampleBytes(100 + i, i));
    return hand;
}

// A lowered count used to drop the first records with exit 0; bytes slipped
// in between the program and the first record went unseen.
TEST_F(HostileArchiveTest, RecordsMustStartWhereTheProgramEnds) {
    HandArchive lowered = SixFiles();
    lowered.fileCount = 4;
    HandArchive inserted = SixFiles();
    inserted.before = SampleBytes(40, 7);
    HandArchive insertedBlock = SixFiles();
    insertedBlock.before = Bytes(8, 0);
    struct Case { const char* what; HandArchive hand; } cases[] = {
        {"count 6 lowered to 4", lowered},
        {"40 bytes before the first record", inserted},
        {"one zero block before the first record", insertedBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string archive = Write(c.hand);
        for (const auto& args : std::vector<std::vector<std::string>>{{"-l"}, {"-t"}, {"-C", m_dir / "out"}}) {
            ProcessResult r = Run(archive, args, "hand made 1");
            EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.err;
            EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(m_dir / "out"));
    }
    // The same archive unchanged is fine.
    ProcessResult ok = Run(Write(SixFiles()), {"-t"}, "hand made 1");
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("6 files checked"), std::string::npos) << ok.out;
}

// Four records of 16,000 one-byte folders each: every folder prefix kept as
// a string took gigabytes before the passphrase was even asked for.
TEST_F(HostileArchiveTest, DeepNamesArePlannedInLinearMemory) {
    HandArchive hand;
    for (char letter : {'a', 'b', 'c', 'd'}) hand.records.emplace_back(DeepName(16000, 1, letter), SampleBytes(3));
    std::string archive = Write(hand);
    // An address-space limit that the old plan could never have kept to
    // (sanitizer runtimes reserve far more, so they go without).
    // An emulator reserves room for the guest's whole address space, so a
    // foreign stub runs without the limit: the plan's code is the same.
    std::string limit;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (RecipientRunner().empty() || RecipientRunnerOpens()) limit = "ulimit -v 400000; ";
#endif
    ProcessOptions options;
    options.env["LOCKVANE_PASSPHRASE"] = "hand made 1";
    std::vector<std::string> argv = {"/bin/sh", "-c", limit + "exec \"$@\"", "sh"};
    for (const std::string& word : RecipientRunner()) argv.push_back(word);
    argv.insert(argv.end(), {archive, "-t"});
    ProcessResult r = RunProcess(argv, options);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("4 files checked"), std::string::npos) << r.out;
}

// 20,000 copies of one name: each took a walk over all numbers before it.
TEST_F(HostileArchiveTest, ManyDuplicateNamesTakeTheNextFreeNumber) {
    HandArchive hand;
    for (int i = 0; i < 20000; ++i) hand.records.emplace_back("same.txt", Bytes{uint8_t(i), uint8_t(i >> 8)});
    hand.records.emplace_back("same (3).txt", Bytes{'x'});
    std::string archive = Write(hand);
    ProcessResult test = Run(archive, {"-t"}, "hand made 1");
    EXPECT_EQ(test.exitCode, 0) << test.err.substr(0, 2000);

    // A smaller set extracted: numbers go up one by one, skipping a name
    // that a later record holds itself.
    HandArchive few;
    for (int i = 0; i < 5; ++i) few.records.emplace_back("same.txt", Bytes{uint8_t('0' + i)});
    few.records.emplace_back("same (3).txt", Bytes{'x'});
    std::string target = m_dir / "few";
    ProcessResult r = Run(Write(few), {"-C", target}, "hand made 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(target), (std::map<std::string, Bytes>{{"same.txt", {'0'}},
                                                               {"same (2).txt", {'1'}},
                                                               {"same (4).txt", {'2'}},
                                                               {"same (5).txt", {'3'}},
                                                               {"same (6).txt", {'4'}},
                                                               {"same (3).txt", {'x'}}}));
}

// Names that cannot be used here cost only their own file; the others are
// extracted and the run ends with exit 3, naming each one skipped.
TEST_F(HostileArchiveTest, UnusableNamesAreSkippedAndNamed) {
    const std::string part255(255, 'p'), part256(256, 'q');
    struct Case { const char* what; std::string name; const char* reason; } cases[] = {
        {"NUL", std::string("nul\0here.txt", 12), "NUL byte"},
        {"empty part", "a\\\\b.txt", "empty part"},
        {"trailing separator", "dir\\", "empty part"},
        {"256-byte part", "d\\" + part256, "longer than 255 bytes"},
        {"no free name", part255, "no free name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandArchive hand;
        hand.records.emplace_back("good.txt", SampleBytes(10, 1));
        if (std::string(c.what) == "no free name") hand.records.emplace_back(part255, SampleBytes(5, 3));
        hand.records.emplace_back(c.name, SampleBytes(20, 2));
        hand.records.emplace_back("sub\\after.txt", SampleBytes(30, 4));
        std::string archive = Write(hand);
        std::string target = m_dir / ("t" + std::to_string(m_nArchives));
        ProcessResult r = Run(archive, {"-C", target}, "hand made 1");
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("skipped"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("reach outside"), std::string::npos) << r.err;
        std::map<std::string, Bytes> expected = {{"good.txt", SampleBytes(10, 1)}, {"sub/after.txt", SampleBytes(30, 4)}};
        if (std::string(c.what) == "no free name") expected[part255] = SampleBytes(5, 3);
        EXPECT_EQ(ReadTree(target), expected);
        // Testing reads every record and says the same.
        ProcessResult t = Run(archive, {"-t"}, "hand made 1");
        EXPECT_EQ(t.exitCode, 3) << t.err;
        EXPECT_NE(t.err.find(c.reason), std::string::npos) << t.err;
    }

    // The longest part a file system takes is fine.
    HandArchive longest;
    longest.records.emplace_back("d\\" + part255, SampleBytes(7));
    std::string target = m_dir / "longest";
    ProcessResult r = Run(Write(longest), {"-C", target}, "hand made 1");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(target), (std::map<std::string, Bytes>{{"d/" + part255, SampleBytes(7)}}));
}

// Bytes an archive's names carry never reach the terminal as they are.
TEST_F(HostileArchiveTest, ControlCharactersInNamesAreEscaped) {
    if (WindowsStubRuns()) GTEST_SKIP() << "Windows cannot hold names with control characters: the Windows stub skips them (WindowsPlanTest)";
    const std::string names[] = {
        "title\x1B]0;pwned\x07.txt",  // sets the terminal's title
        "csi\xC2\x9B" "2J.txt",       // a C1 control: clears some terminals
        "evil\xE2\x80\xAEtxt.exe",    // right-to-left override
        "bad\xFF\xFEutf8",            // not UTF-8 at all
    };
    const std::string raw[] = {"\x1B", "\xC2\x9B", "\xE2\x80\xAE", "\xFF"};
    HandArchive hand;
    for (const auto& name : names) hand.records.emplace_back(name, SampleBytes(4));
    hand.records.emplace_back(names[0], SampleBytes(5));  // a duplicate: its rename note names it too
    std::string archive = Write(hand);
    std::string target = m_dir / "escaped";
    for (const auto& args : std::vector<std::vector<std::string>>{{"-l"}, {"-t"}, {"-C", target}}) {
        ProcessResult r = Run(archive, args, "hand made 1");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const auto& bytes : raw) {
            EXPECT_EQ(r.out.find(bytes), std::string::npos) << args[0] << ": " << r.out;
            EXPECT_EQ(r.err.find(bytes), std::string::npos) << args[0] << ": " << r.err;
        }
        const std::string all = r.out + r.err;
        if (args[0] == "-C") continue;  // nothing to show but the rename note
        for (const char* escaped : {"\\x1B", "\\xC2\\x9B", "\\xE2\\x80\\xAE", "\\xFF\\xFE"})
            EXPECT_NE(all.find(escaped), std::string::npos) << args[0] << ": " << all;
    }
    // The files themselves keep their names.
    EXPECT_TRUE(fs::exists(target + "/" + names[2]));
}

// A two-block token differing from the right one in any single byte is a
// wrong passphrase; so is a passphrase whose key repeats the right one's.
TEST_F(HostileArchiveTest, EveryByteOfTheTokenIsCompared) {
    const std::string passphrase = "abcabcabc";  // 9 bytes: two blocks
    HandArchive base;
    base.passphrase = passphrase;
    base.records.emplace_back("a.txt", SampleBytes(30));
    base.records.emplace_back("b.txt", SampleBytes(31));
    const TokenBytes token = MakePassphraseToken(passphrase);
    ASSERT_EQ(token.size(), 16u);
    for (std::size_t i = 0; i < token.size(); ++i) {
        HandArchive flipped = base;
        TokenBytes bad = token;
        bad[i] ^= 0x01;
        for (auto& r : flipped.records) r.token = bad;
        ProcessResult r = Run(Write(flipped), {"-t"}, passphrase);
        EXPECT_EQ(r.exitCode, 1) << "byte " << i << ": " << r.err;
        EXPECT_NE(r.err.find("passphrase is not correct"), std::string::npos) << r.err;
    }
    std::string archive = Write(base);
    EXPECT_EQ(Run(archive, {"-t"}, passphrase).exitCode, 0);
    // The same key schedule (the bytes repeat) and the same first block.
    ProcessResult longer = Run(archive, {"-C", m_dir / "no"}, "abcabcabcabc");
    EXPECT_EQ(longer.exitCode, 1) << longer.err;
    EXPECT_FALSE(fs::exists(m_dir / "no"));
}

// Compressed data must be one zstd frame with its checksum; a pad count
// beyond 7 is no record we write.
TEST_F(HostileArchiveTest, DamagedStreamsAndFieldsAreReportedAsDamaged) {
    const Bytes data = SampleBytes(3000, 5);
    Bytes twoFrames = ZstdFrame(data);
    Bytes second = ZstdFrame(SampleBytes(10, 6));
    twoFrames.insert(twoFrames.end(), second.begin(), second.end());
    struct Case { const char* what; Bytes stream; bool compressed; std::optional<uint32_t> pad; const char* says; } cases[] = {
        {"frame without a checksum", ZstdFrame(data, false), true, std::nullopt, "no checksum"},
        {"a second frame after the first", twoFrames, true, std::nullopt, "more data follows"},
        {"pad count 8", SampleBytes(16), false, 8u, "padding count"},
        {"pad count 8 on compressed data", ZstdFrame(data), true, 8u, "padding count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandArchive hand;
        hand.compressed = c.compressed;
        hand.records.emplace_back("x.bin", c.stream);
        hand.records.back().padCount = c.pad;
        ProcessResult r = Run(Write(hand), {"-t"}, "hand made 1");
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The intact frame passes.
    HandArchive good;
    good.compressed = true;
    good.records.emplace_back("x.bin", ZstdFrame(data));
    std::string target = m_dir / "good";
    ProcessResult r = Run(Write(good), {"-C", target}, "hand made 1");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(target + "/x.bin"), data);
}

// A passphrase source without end is refused after the cap, not read until
// memory runs out.
TEST_F(HostileArchiveTest, EndlessPassphraseSourcesAreRefused) {
    std::string archive = Write(SixFiles());
    ProcessResult zero = Run(archive, {"-t", "--passphrase-file", "/dev/zero"});
    EXPECT_EQ(zero.exitCode, 1) << zero.err;
    EXPECT_NE(zero.err.find("longer than 1024 bytes"), std::string::npos) << zero.err;
    ProcessOptions noNewline;
    noNewline.stdinText = std::string(5000, 'x');
    ProcessResult stream = Run(archive, {"-t", "--passphrase-file", "-"}, std::nullopt, noNewline);
    EXPECT_EQ(stream.exitCode, 1) << stream.err;
    EXPECT_NE(stream.err.find("longer than 1024 bytes"), std::string::npos) << stream.err;
    ProcessResult env = Run(archive, {"-t"}, std::string(2000, 'y'));
    EXPECT_EQ(env.exitCode, 1) << env.err;
}

// The temporary file of a killed run is removed by the next run into the
// same folder (which says so); one that a running unsealer holds is not.
TEST_F(HostileArchiveTest, LeftoversOfAKilledRunAreRemoved) {
    if (WindowsStubRuns()) GTEST_SKIP() << "the case holds a leftover with a POSIX lock, which a Windows program does not see (its temporaries are locked by being open unshared)";
    std::string target = m_dir / "target";
    fs::create_directories(target + "/sub");
    const std::string stale = target + "/.unsealing-00112233445566aa";
    const std::string staleSub = target + "/sub/.unsealing-00112233445566bb";
    const std::string held = target + "/.unsealing-00112233445566cc";
    const std::string other = target + "/.unsealing-notours";
    for (const auto& path : {stale, staleSub, held, other}) WriteFileText(path, "decrypted data of a killed run");
    CFd lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);

    HandArchive hand;
    hand.records.emplace_back("a.txt", SampleBytes(9));
    hand.records.emplace_back("sub\\b.txt", SampleBytes(8));
    ProcessResult r = Run(Write(hand), {"-C", target}, "hand made 1");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleSub));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_NE(r.err.find(".unsealing-00112233445566aa\", a partial file left by an interrupted run"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sub/.unsealing-00112233445566bb"), std::string::npos) << r.err;
}

// Stored data has no checksum: the success line says what was not checked.
TEST_F(HostileArchiveTest, StoredDataSuccessSaysItHasNoChecksum) {
    HandArchive stored = SixFiles();
    HandArchive compressed;
    compressed.compressed = true;
    compressed.records.emplace_back("z.txt", ZstdFrame(SampleBytes(50)));
    ProcessResult s = Run(Write(stored), {"-C", m_dir / "s"}, "hand made 1");
    EXPECT_EQ(s.exitCode, 0) << s.err;
    EXPECT_NE(s.out.find("6 files unsealed into"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("no checksum"), std::string::npos) << s.out;
    ProcessResult c = Run(Write(compressed), {"-C", m_dir / "c"}, "hand made 1");
    EXPECT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(c.out.find("checksum"), std::string::npos) << c.out;
}

}  // namespace
}  // namespace lockvane::test
