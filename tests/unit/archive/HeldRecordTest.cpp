// Records whose data is held back and encrypted together with other
// records' data must come out exactly as records encrypted as they are read,
// failures included.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "archive/RecordWriter.h"
#include "components/BuiltInComponents.h"
#include "platform/WorkingFolder.h"

namespace lockvane {
namespace {
using test::Bytes;
using test::TempDir;

// A record in memory; `failAfter` bytes in, appends fail as on a full disk.
class CMemoryOutput : public CRecordOutput {
public:
    // The default SIZE_MAX never triggers a failure. With a smaller value, the append that would
    // carry the total past it fails.
    explicit CMemoryOutput(std::size_t failAfter = SIZE_MAX) : m_nFailAfter(failAfter) {}
    bool Append(const uint8_t* data, std::size_t size) override {
        // A failing append writes none of its bytes and sets errno to ENOSPC, as a full disk
        // would.
        if (bytes.size() + size > m_nFailAfter) {
            errno = ENOSPC;
            return false;
        }
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool Patch(uint64_t offset, const uint8_t* data, std::size_t size) override {
        // Only bytes already appended can be patched, never past the end.
        if (offset + size > bytes.size()) return false;
        std::copy(data, data + size, bytes.begin() + std::ptrdiff_t(offset));
        return true;
    }
    Bytes bytes;
private:
    std::size_t m_nFailAfter;
};

struct HeldRecords : ::testing::Test {
    TempDir dir;
    CWorkingFolder work;
    CArchiveKey key{"held secret"};

    // An ASSERT failure in SetUp ends the test before its body runs.
    void SetUp() override {
        RegisterBuiltInComponents();
        ASSERT_TRUE(work.Create());
    }
};

// Lengths around the block size, a stream that fills the hold exactly and
// one that outgrows it part-way (and is then encrypted as it comes).
constexpr std::size_t kLimit = 70000;
// The sizes cover empty data, lengths around the cipher block size, one exactly as long as the
// hold, and 300000, which outgrows the hold. 20000 comes after the large one, so holding resumes
// once a record has been finished straight away.
const std::vector<std::size_t> kSizes = {0, 1, 7, 8, 13, 1037, 65536 + 5, kLimit, 300000, 20000};

TEST_F(HeldRecords, SameBytesAsEncryptingAsTheDataComes) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < kSizes.size(); ++i) {
            paths.push_back(dir / ("f" + std::to_string(i)));
            test::WriteSampleFile(paths.back(), kSizes[i], uint32_t(i + 1));
        }
        // Every object sits behind a unique_ptr. The addresses passed to BuildFileRecord and
        // stored in jobs therefore stay fixed for the whole loop.
        std::vector<std::unique_ptr<CMemoryOutput>> held(paths.size());
        std::vector<std::unique_ptr<PendingRecord>> pending(paths.size());
        std::vector<HeldRecordJob> jobs;
        std::vector<std::size_t> heldIndex;
        test::CRecordingHost host;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            held[i] = std::make_unique<CMemoryOutput>();
            pending[i] = std::make_unique<PendingRecord>(kLimit);
            RecordBuild built = BuildFileRecord(host, key, compress, paths[i], "name" + std::to_string(i),
                                                dir / "stage", *held[i], pending[i].get());
            ASSERT_NE(built, RecordBuild::Failed);
            // Only a stream longer than the hold is finished straight away.
            if (!compress) {
                // Checked only when stored, since a compressed stream's length does not follow
                // from the file's size.
                EXPECT_EQ(built == RecordBuild::Held, kSizes[i] != 300000) << i;
            }
            if (built == RecordBuild::Held) {
                jobs.push_back({pending[i].get(), held[i].get(), &host, paths[i]});
                heldIndex.push_back(i);
            }
        }
        // All held records are encrypted in one call. Each must then match a record built without
        // a hold, byte for byte, with no message shown.
        CompleteHeldRecords(key.key, jobs.data(), jobs.size());
        EXPECT_TRUE(host.messages.empty());
        for (const HeldRecordJob& job : jobs) EXPECT_TRUE(job.completed);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE("size " + std::to_string(kSizes[i]));
            CMemoryOutput direct;
            // With no PendingRecord passed, the record is built as the data comes and must report
            // Built.
            ASSERT_EQ(BuildFileRecord(host, key, compress, paths[i], "name" + std::to_string(i), dir / "stage",
                                      direct),
                      RecordBuild::Built);
            EXPECT_EQ(direct.bytes, held[i]->bytes);
        }
    }
}

TEST_F(HeldRecords, FailedAppendGivesTheSameMessageAndOnlyThatRecordFails) {
    const std::string good = dir / "good", bad = dir / "bad";
    test::WriteSampleFile(good, 5000, 3);
    test::WriteSampleFile(bad, 5000, 4);
    for (std::size_t failAfter : {std::size_t(200), std::size_t(5030)}) {  // in the data, in the tail (head 28, data 5000)
        SCOPED_TRACE(failAfter);
        test::CRecordingHost directHost;
        // The bad file is first built directly, to give the message that the held path must
        // reproduce exactly.
        CMemoryOutput direct(failAfter);
        EXPECT_EQ(BuildFileRecord(directHost, key, false, bad, "bad", dir / "stage", direct),
                  RecordBuild::OutputFailed);

        test::CRecordingHost host;
        CMemoryOutput goodOut, badOut(failAfter);
        PendingRecord goodHeld(kLimit), badHeld(kLimit);
        ASSERT_EQ(BuildFileRecord(host, key, false, good, "good", dir / "stage", goodOut, &goodHeld),
                  RecordBuild::Held);
        ASSERT_EQ(BuildFileRecord(host, key, false, bad, "bad", dir / "stage", badOut, &badHeld),
                  RecordBuild::Held);
        // Both jobs share one host, so a single message shows that only the bad record reported a
        // failure.
        HeldRecordJob jobs[] = {{&goodHeld, &goodOut, &host, good}, {&badHeld, &badOut, &host, bad}};
        CompleteHeldRecords(key.key, jobs, 2);
        EXPECT_TRUE(jobs[0].completed);
        EXPECT_FALSE(jobs[1].completed);
        ASSERT_EQ(directHost.messages.size(), 1u);
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0], directHost.messages[0]);

        CMemoryOutput goodDirect;
        // The good record is rebuilt directly and must be unaffected by the bad one failing beside
        // it.
        ASSERT_EQ(BuildFileRecord(directHost, key, false, good, "good", dir / "stage", goodDirect),
                  RecordBuild::Built);
        EXPECT_EQ(goodDirect.bytes, goodOut.bytes);
    }
}

}  // namespace
}  // namespace lockvane
