// Sealing a real tree as format 2 and reading it back through the library:
// every folder (an empty one too), link, mode and time comes back exactly,
// links that lead out of the tree are warned about once each, files left
// out inside folders never shift the keys of the files after them, and a
// listed file that fails, a cancel or a key that cannot be derived end the
// run as the classic format's do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iostream>
#include <sys/wait.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Format2Reading.h"
#include "TestSupport.h"
#include "archive/FolderWalk.h"
#include "archive/ItemProcessing.h"

namespace lockvane {
namespace {
namespace fs = std::filesystem;
using test::Bytes;
using test::Format2ReadEntry;

constexpr const char* kPassphrase = "a passphrase longer than the fifty-six bytes the classic cipher takes";
constexpr const char* kStub = "STUB-PROGRAM";

void SetTime(const std::string& path, int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Sealed {
    ItemsResult result;
    std::vector<test::RecordedMessage> messages;
    std::string archive;
};

Sealed Seal(const test::TempDir& dir, const std::vector<std::string>& items, int threads, bool compress = true,
            CProgressObserver* progress = nullptr, Format2Cost cost = kFormat2MinimumCost,
            const std::string& archiveName = "work.exe") {
    Sealed s;
    s.archive = dir / archiveName;
    test::WriteFileText(s.archive, kStub);
    test::CRecordingHost host;
    ItemsRequest request;
    request.passphrase = kPassphrase;
    request.format = SealFormat::Format2;
    request.cost = cost;
    request.items = items;
    request.compress = compress;
    request.archivePath = s.archive;
    request.threads = threads;
    s.result = EncryptListedItems(host, request, progress);
    s.messages = host.messages;
    return s;
}

std::vector<Format2ReadEntry> ByName(std::vector<Format2ReadEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Format2ReadEntry& a, const Format2ReadEntry& b) { return a.name < b.name; });
    return entries;
}

using Time = std::pair<int64_t, uint32_t>;  // seconds, nanoseconds

Format2ReadEntry Folder(const std::string& name, uint32_t mode, Time t) {
    return {Format2EntryType::Folder, name, mode, t.first, t.second, 0, "", {}};
}
Format2ReadEntry File(const std::string& name, uint32_t mode, Time t, const Bytes& content) {
    return {Format2EntryType::File, name, mode, t.first, t.second, content.size(), "", content};
}
Format2ReadEntry Link(const std::string& name, const std::string& target, Time t) {
    return {Format2EntryType::Link, name, 0777, t.first, t.second, 0, target, {}};
}

// A folder holding what a user's tree holds: private and executable
// files, an empty folder, links that stay inside and links that leave, a
// hard link pair and a '\' in a name; and a listed file beside it.
class Format2Tree : public ::testing::Test {
protected:
    test::TempDir dir;
    std::vector<Format2ReadEntry> expected;

    void SetUp() override {
        const std::string in = dir / "in";
        const Bytes big = test::SampleBytes(3 * 65536 + 17, 5);  // several chunks, the last one short
        test::WriteFileText(in + "/key", "private key");
        test::WriteFileBytes(in + "/tools/run.sh", Text("#!/bin/sh\necho hi\n"));
        test::WriteFileBytes(in + "/tools/big.bin", big);
        test::WriteFileText(in + "/hard1", "one file, two names");
        ASSERT_EQ(::link((in + "/hard1").c_str(), (in + "/hard2").c_str()), 0);
        test::WriteFileText(in + "/back\\slash", "a backslash is part of the name");
        test::WriteFileText(in + "/empty.txt", "");
        fs::create_directories(in + "/empty");
        ASSERT_EQ(::symlink("tools/run.sh", (in + "/inside").c_str()), 0);
        ASSERT_EQ(::symlink("../in/key", (in + "/tools/up-and-back").c_str()), 0);
        ASSERT_EQ(::symlink("/etc/passwd", (in + "/outside").c_str()), 0);
        ASSERT_EQ(::symlink("../../x", (in + "/climbs-out").c_str()), 0);
        ASSERT_EQ(::symlink("tools", (in + "/folder-link").c_str()), 0);
        test::WriteFileText(dir / "single.bin", "listed on its own");

        ::chmod((in + "/key").c_str(), 0600);
        ::chmod((in + "/tools/run.sh").c_str(), 0755);
        ::chmod((in + "/tools/big.bin").c_str(), 0644);
        ::chmod((in + "/hard1").c_str(), 0640);
        ::chmod((in + "/back\\slash").c_str(), 0644);
        ::chmod((in + "/empty.txt").c_str(), 0444);
        ::chmod((in + "/empty").c_str(), 0700);
        ::chmod((in + "/tools").c_str(), 0751);
        ::chmod(in.c_str(), 0755);
        ::chmod((dir / "single.bin").c_str(), 0604);
        // Files and links first, folders after their contents.
        int64_t t = 1500000000;
        for (const char* name : {"key", "tools/run.sh", "tools/big.bin", "hard1", "back\\slash", "empty.txt",
                                 "inside", "tools/up-and-back", "outside", "climbs-out", "folder-link", "empty",
                                 "tools", ""}) {
            t += 1000;
            SetTime(in + (*name ? "/" : "") + name, t, long(t % 1000000000));
        }
        SetTime(dir / "single.bin", 1400000000, 999999999);

        // The times set above, one after the other.
        int64_t s = 1500000000;
        auto next = [&s] {
            s += 1000;
            return Time(s, uint32_t(s % 1000000000));
        };
        const Bytes hard = Text("one file, two names");
        expected = {
            File("in/key", 0600, next(), Text("private key")),
            File("in/tools/run.sh", 0755, next(), Text("#!/bin/sh\necho hi\n")),
            File("in/tools/big.bin", 0644, next(), big),
            File("in/hard1", 0640, next(), hard),
            File("in/back\\slash", 0644, next(), Text("a backslash is part of the name")),
            File("in/empty.txt", 0444, next(), {}),
            Link("in/inside", "tools/run.sh", next()),
            Link("in/tools/up-and-back", "../in/key", next()),
            Link("in/outside", "/etc/passwd", next()),
            Link("in/climbs-out", "../../x", next()),
            Link("in/folder-link", "tools", next()),
            Folder("in/empty", 0700, next()),
            Folder("in/tools", 0751, next()),
            Folder("in", 0755, next()),
            File("single.bin", 0604, Time(1400000000, 999999999), Text("listed on its own")),
        };
        // The second name of the hard link pair: the same file, so the same
        // mode and time.
        Format2ReadEntry second = expected[3];
        second.name = "in/hard2";
        expected.push_back(second);
    }
};

TEST_F(Format2Tree, EveryEntryComesBackExactlyAndLinksLeavingTheTreeAreWarnedOnce) {
    for (int threads : {1, 4}) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, compress " + std::to_string(compress));
            const Sealed s = Seal(dir, {dir / "in", dir / "single.bin"}, threads, compress);
            ASSERT_EQ(s.result.outcome, ItemsOutcome::Succeeded);
            EXPECT_EQ(s.result.filesLeftOut, 0u);
            EXPECT_EQ(s.result.records, expected.size());
            // Exactly one warning per link that leaves: the absolute one and
            // the one climbing above the top; none for the others.
            std::vector<std::string> warned;
            for (const auto& m : s.messages) {
                EXPECT_EQ(m.icon, MessageIcon::Warning) << m.text;
                warned.push_back(m.text);
            }
            std::sort(warned.begin(), warned.end());
            EXPECT_EQ(warned, (std::vector<std::string>{
                                  kLinkLeavesText + (dir / "in/climbs-out") + " -> ../../x",
                                  kLinkLeavesText + (dir / "in/outside") + " -> /etc/passwd",
                              }));

            const test::Format2ReadBack back = test::ReadFormat2Archive(s.archive, kPassphrase);
            ASSERT_EQ(back.problem, "");
            EXPECT_EQ(back.payloadStart, std::string(kStub).size()) << "the header comes right after the stub";
            EXPECT_EQ(back.cost.opslimit, kFormat2MinimumCost.opslimit);
            EXPECT_EQ(back.cost.memlimit, kFormat2MinimumCost.memlimit);
            EXPECT_EQ(ByName(back.entries), ByName(expected));
            // A folder comes before everything inside it.
            for (std::size_t i = 0; i < back.entries.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    EXPECT_NE(back.entries[j].name.rfind(back.entries[i].name + "/", 0), 0u)
                        << back.entries[j].name << " before its folder " << back.entries[i].name;
        }
    }
}

TEST_F(Format2Tree, TwoRunsOfTheSameTreeGiveDifferentBytes) {
    const Sealed one = Seal(dir, {dir / "in"}, 2, true, nullptr, kFormat2MinimumCost, "one.exe");
    const Sealed two = Seal(dir, {dir / "in"}, 2, true, nullptr, kFormat2MinimumCost, "two.exe");
    ASSERT_EQ(one.result.outcome, ItemsOutcome::Succeeded);
    ASSERT_EQ(two.result.outcome, ItemsOutcome::Succeeded);
    const Bytes a = test::ReadFileBytes(one.archive), b = test::ReadFileBytes(two.archive);
    ASSERT_EQ(a.size(), b.size());
    // A fresh salt and nonces: not one 16-byte run of the payload repeats
    // at its place (the stub before it is the same, of course).
    std::size_t same = 0;
    for (std::size_t i = std::string(kStub).size(); i + 16 <= a.size(); i += 16)
        same += std::equal(a.begin() + long(i), a.begin() + long(i) + 16, b.begin() + long(i));
    EXPECT_LE(same, 1u) << "the magic at the start of the header may match";
    EXPECT_EQ(ByName(test::ReadFormat2Archive(one.archive, kPassphrase).entries),
              ByName(test::ReadFormat2Archive(two.archive, kPassphrase).entries));
}

// Large compressed files are built one at a time in their turn (on zstd's
// threads) while the workers go on with the small files after them: every
// file still lands whole under its own name, and nothing is left beside the
// archive.
TEST(Format2LargeFiles, LargeCompressedFilesAmongSmallOnesComeBackWhole) {
    test::TempDir dir;
    const std::string in = dir / "in";
    std::vector<std::pair<std::string, Bytes>> files;
    auto add = [&](const std::string& name, Bytes content) {
        test::WriteFileBytes(in + "/" + name, content);
        files.emplace_back("in/" + name, std::move(content));
    };
    std::string text;
    while (text.size() < kF2ParallelCompressionMin + 4321) text += "a large log line " + std::to_string(text.size()) + "\n";
    add("a-large.log", Text(text));
    add("b-large.bin", test::SampleBytes(kF2ParallelCompressionMin + 99, 8));
    for (int i = 0; i < 40; ++i) add("c-small/" + std::to_string(100 + i), test::SampleBytes(std::size_t(i) * 997, uint32_t(i)));
    add("d-large-last.log", Text(text.substr(0, kF2ParallelCompressionMin + 10)));

    const Sealed s = Seal(dir, {in}, 2);
    ASSERT_EQ(s.result.outcome, ItemsOutcome::Succeeded);
    EXPECT_TRUE(s.messages.empty());
    std::vector<std::pair<std::string, Bytes>> got;
    for (const Format2ReadEntry& e : test::ReadFormat2Archive(s.archive, kPassphrase).entries)
        if (e.type == Format2EntryType::File) got.emplace_back(e.name, e.content);
    // The walk's order is the folder's own; each file must come back whole.
    std::sort(files.begin(), files.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), files.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, files[i].first);
        EXPECT_TRUE(got[i].second == files[i].second) << got[i].first << " differs";
    }
    EXPECT_EQ(test::ReadTree(dir.Path()).size(), files.size() + 1) << "something was left beside the archive";
}

TEST(Format2Walk, LinksLeavingTheTreeAreToldApartLexically) {
    const struct {
        const char* link;
        const char* target;
        bool leaves;
    } cases[] = {
        {"in/l", "/etc/passwd", true},     {"in/l", "../x", false},      {"in/l", "../../x", true},
        {"in/a/l", "../../x", false},      {"in/a/l", "../../../x", true}, {"l", "..", true},
        {"in/l", "./a/../../..", true},    {"in/l", "a/b/../../c", false}, {"in/l", "a//b/", false},
        {"in/l", "a/../../../in", true},   {"top", "x", false},           {"in/l", "..\\..\\x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkLeavesTree(c.link, c.target), c.leaves) << c.link << " -> " << c.target;
}

// Runs `body` where file permissions stop it: as it is for a user; for the
// superuser in a child process that has become the unprivileged "nobody"
// (so `dir` is opened to everyone first). True when `body` was.
bool AsUnprivileged(const test::TempDir& dir, const std::function<bool()>& body) {
    if (::geteuid() != 0) return body();
    ::chmod(dir.Path().c_str(), 0777);
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const bool ok = body();
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Says what differs, for a body run in a child process.
bool Check(bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "not so: %s\n", what.c_str());
    return ok;
}

// Files that cannot be sealed inside a folder (nobody may read them; a
// pipe) are left out and told; every file after them still opens under
// its own key, whichever worker sealed it and when: a file that fails on
// its worker has taken a number the files after it were sealed under.
TEST(Format2LeftOut, FilesLeftOutInsideFoldersShiftNoKeys) {
    test::TempDir dir;
    auto size = [](int i) { return std::size_t(i % 20 == 7 ? (5 << 20) + i : 1000 * i); };
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "in/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        // A few larger than a record may keep in memory, so some are streamed.
        test::WriteSampleFile(dir / name, size(i), uint32_t(i));
        names.push_back(name);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string locked = dir / ("in/d" + std::to_string(i) + "/locked" + std::to_string(i));
        test::WriteFileText(locked, "nobody may read this");
        ::chmod(locked.c_str(), 0);
    }
    ASSERT_EQ(::mkfifo((dir / "in/d1/pipe").c_str(), 0644), 0);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const std::string archive = dir / ("work" + std::to_string(threads) + ".exe");
        const bool sealed = AsUnprivileged(dir, [&] {
            const Sealed s = Seal(dir, {dir / "in"}, threads, true, nullptr, kFormat2MinimumCost,
                                  "work" + std::to_string(threads) + ".exe");
            bool ok = Check(s.result.outcome == ItemsOutcome::Succeeded, "sealed");
            ok = Check(s.result.filesLeftOut == 4, "four left out, not " + std::to_string(s.result.filesLeftOut)) && ok;
            ok = Check(s.messages.size() == 4, std::to_string(s.messages.size()) + " messages") && ok;
            for (const auto& m : s.messages)
                ok = Check(m.text.find("/locked") != std::string::npos || m.text.find("/pipe") != std::string::npos,
                           m.text) && ok;
            return ok;
        });
        ASSERT_TRUE(sealed);
        const test::Format2ReadBack back = test::ReadFormat2Archive(archive, kPassphrase);
        ASSERT_EQ(back.problem, "");
        std::size_t files = 0;
        for (const auto& e : back.entries) {
            if (e.type != Format2EntryType::File) continue;
            ++files;
            const int i = std::stoi(e.name.substr(e.name.rfind("/f") + 2));
            EXPECT_EQ(e.content, test::SampleBytes(size(i), uint32_t(i))) << e.name;
        }
        EXPECT_EQ(files, names.size());
    }
}

// The same file as a listed one ends the run; inside a folder it is
// passed over.
TEST(Format2LeftOut, ListedFileThatFailsEndsTheRunOneInAFolderIsLeftOut) {
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "unreadable");
        test::TempDir dir;
        test::WriteFileText(dir / "in/a.txt", "kept");
        test::WriteFileText(dir / "in/z.txt", "kept too");
        const std::string bad = dir / "in/bad";
        if (pipe) {
            ASSERT_EQ(::mkfifo(bad.c_str(), 0644), 0);
        } else {
            test::WriteFileText(bad, "secret");
            ::chmod(bad.c_str(), 0);
        }
        EXPECT_TRUE(AsUnprivileged(dir, [&] {
            const Sealed inFolder = Seal(dir, {dir / "in"}, 2);
            bool ok = Check(inFolder.result.outcome == ItemsOutcome::Succeeded, "sealed");
            ok = Check(inFolder.result.filesLeftOut == 1, "one left out") && ok;
            ok = Check(inFolder.messages.size() == 1 && inFolder.messages[0].text.find(bad) != std::string::npos,
                       "told by name") && ok;
            const Sealed listed = Seal(dir, {dir / "in/a.txt", bad, dir / "in/z.txt"}, 2, true, nullptr,
                                       kFormat2MinimumCost, "listed.exe");
            ok = Check(listed.result.outcome == ItemsOutcome::Failed, "a listed failure ends the run") && ok;
            ok = Check(listed.messages.size() == 1 && listed.messages[0].text.find(bad) != std::string::npos,
                       "the listed one told") && ok;
            return ok;
        }));
        const test::Format2ReadBack back = test::ReadFormat2Archive(dir / "work.exe", kPassphrase);
        ASSERT_EQ(back.problem, "");
        EXPECT_EQ(back.entries.size(), 3u);  // the folder and the two files
    }
}

// Cancels once `after` files are reported.
class CCancelAfter : public CProgressObserver {
public:
    explicit CCancelAfter(uint64_t after) : m_nAfter(after) {}
    void ReportProgress(const JobProgress& p) override {
        if (p.filesTotal > 0) total = p.filesTotal;
        m_nDone = p.filesDone;
    }
    bool IsCancelRequested() override { return m_nDone.load() >= m_nAfter; }
    uint64_t total = 0;
    uint64_t Done() const { return m_nDone.load(); }

private:
    uint64_t m_nAfter;
    std::atomic<uint64_t> m_nDone{0};
};

TEST(Format2Cancel, ACancelMidRunStopsWithinAFileAndWritesNoIndex) {
    test::TempDir dir;
    for (int i = 0; i < 40; ++i) test::WriteSampleFile(dir / ("in/f" + std::to_string(i)), 200000, uint32_t(i));
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        CCancelAfter cancel(5);
        const Sealed s = Seal(dir, {dir / "in"}, threads, true, &cancel);
        EXPECT_EQ(s.result.outcome, ItemsOutcome::Cancelled);
        EXPECT_EQ(cancel.total, 40u) << "the totals count files only, not the folder";
        EXPECT_LT(cancel.Done(), 40u);
        EXPECT_TRUE(s.messages.empty());
        // No index, no footer: nothing a reader would take for an archive.
        EXPECT_NE(test::ReadFormat2Archive(s.archive, kPassphrase).problem, "");
    }
}

TEST(Format2Key, ADerivationWithoutTheMemoryItAsksForFailsTheRunWithAMessage) {
    test::TempDir dir;
    test::WriteFileText(dir / "in/a.txt", "x");
    // More than any machine has: libsodium refuses it without trying.
    const Sealed s = Seal(dir, {dir / "in"}, 2, true, nullptr, Format2Cost{1, 1ull << 50});
    EXPECT_EQ(s.result.outcome, ItemsOutcome::Failed);
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text,
              "Not enough memory to derive the key from the passphrase (it needs 1073741824 MiB)");
    EXPECT_EQ(test::ReadFileBytes(s.archive), Text(kStub)) << "nothing is written after the stub";
}

TEST(Format2Empty, AnEmptyListedFolderIsAnArchiveOfOneFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "nothing");
    const Sealed s = Seal(dir, {dir / "nothing"}, 2);
    ASSERT_EQ(s.result.outcome, ItemsOutcome::Succeeded);
    const test::Format2ReadBack back = test::ReadFormat2Archive(s.archive, kPassphrase);
    ASSERT_EQ(back.problem, "");
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].type, Format2EntryType::Folder);
    EXPECT_EQ(back.entries[0].name, "nothing");
}

}  // namespace
}  // namespace lockvane
