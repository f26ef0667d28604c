// The format-2 extraction opens streams on a read-ahead thread while it
// writes: the tree it leaves is the same with that thread and without one
// (a system out of threads), and damage to any stream, found by the thread
// while earlier files are being written, still leaves nothing in place.
#include <gtest/gtest.h>

#include <filesystem>

#include "Format2Builder.h"
#include "TestSupport.h"
#include "format/Format2.h"
#include "platform/ThreadStart.h"
#include "stub/Format2Unsealer.h"
#include "stub/Unsealer.h"

namespace lockvane {
namespace {
using test::Bytes;

const bool g_bRandomInstalled = [] {
    test::InstallDeterministicRandom();
    return true;
}();

class CQuietHost : public IUnsealHost {
public:
    void Say(const std::string& text) override { said.push_back(text); }
    void Print(const std::string&) override {}
    std::vector<std::string> said;
};

// Files of every shape a piece boundary can cut: empty, one byte, several
// pieces' worth compressed and stored, and a hole that comes back sparse.
test::Format2Build SampleBuild() {
    test::Format2Build build;
    build.entries = {
        test::Format2BuildEntry::Folder("dir"),
        test::Format2BuildEntry::File("dir/empty", Bytes{}, 0600, true),
        test::Format2BuildEntry::File("dir/one", Bytes{'1'}, 0644, false),
        test::Format2BuildEntry::File("big-compressed", test::SampleBytes(900000, 3), 0755, true),
        test::Format2BuildEntry::File("big-stored", test::SampleBytes(700001, 4), 0644, false),
        test::Format2BuildEntry::File("zeros", Bytes(600000, 0), 0644, true),
        test::Format2BuildEntry::File("last", test::SampleBytes(5000, 5), 0644, true),
    };
    return build;
}

int Extract(const Bytes& payload, const std::string& passphrase, const std::string& folder, int failedThreads,
            CQuietHost& host) {
    CMemoryReader file(payload.data(), payload.size());
    CFormat2Unsealer unsealer(file, host, nullptr);
    EXPECT_EQ(unsealer.Locate(0), kUnsealDone);
    EXPECT_EQ(unsealer.Unlock(passphrase), kUnsealDone);
    Format2RunOptions options;
    options.strDirectory = folder;
    FailNextThreadStarts(failedThreads);
    const int status = unsealer.Extract(options);
    FailNextThreadStarts(0);
    return status;
}

TEST(Format2ReadAhead, GivesTheSameTreeWithAndWithoutItsThread) {
    const test::Format2Build build = SampleBuild();
    const Bytes payload = build.Build();
    test::TempDir dir;
    std::map<std::string, Bytes> trees[2];
    for (int failed = 0; failed < 2; ++failed) {
        CQuietHost host;
        const std::string target = dir / ("t" + std::to_string(failed));
        ASSERT_EQ(Extract(payload, build.passphrase, target, failed, host), kUnsealDone);
        trees[failed] = test::ReadTree(target);
    }
    EXPECT_EQ(trees[0], trees[1]);
    for (const auto& entry : build.entries)
        if (entry.type == Format2EntryType::File) EXPECT_EQ(trees[0][entry.name], entry.content) << entry.name;
}

TEST(Format2ReadAhead, DamageFoundAheadStillLeavesNothingInPlace) {
    // The damage is in the last stream, found after every other file has
    // been written to the staging folder: nothing gets a final name.
    test::Format2Build build = SampleBuild();
    build.editStreams = [](std::vector<Bytes>& streams) { streams.back()[40] ^= 0x01; };
    const Bytes payload = build.Build();
    test::TempDir dir;
    for (int failed = 0; failed < 2; ++failed) {
        CQuietHost host;
        const std::string target = dir / ("t" + std::to_string(failed));
        std::filesystem::create_directory(target);
        EXPECT_EQ(Extract(payload, build.passphrase, target, failed, host), kUnsealDamaged);
        EXPECT_TRUE(std::filesystem::is_empty(target)) << failed;
    }
}

}  // namespace
}  // namespace lockvane
