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
    explicit CMemoryOutput(std::size_t failAfter = SIZE_MAX) : m_nFailAfter(failAfter) {}
    bool Append(const uint8_t* data, std::size_t size) override {
        if (bytes.size() + size > m_nFailAfter) {
            errno = ENOSPC;
            return false;
        }
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool Patch(uint64_t offset, const uint8_t* data, std::size_t size) override {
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

    void SetUp() override {
        RegisterBuiltInComponents();
        ASSERT_TRUE(work.Create());
    }
};

// Lengths around the block size, a stream that fills the hold exactly and
// one that outgrows it part-way (and is then encrypted as it comes).
constexpr std::size_t kLimit = 70000;
const std::vector<std::size_t> kSizes = {0, 1, 7, 8, 13, 1037, 65536 + 5, kLimit, 300000, 20000};

TEST_F(HeldRecords, SameBytesAsEncryptingAsTheDataComes) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < kSizes.size(); ++i) {
            paths.push_back(dir / ("f" + std::to_string(i)));
            test::WriteSampleFile(paths.back(), kSizes[i], uint32_t(i + 1));
        }
        std::vector<std::unique_ptr<CMemoryOutput>> held(paths.size());
        std::vector<std::unique_ptr<CHeldRecord>> holds(paths.size());
        std::vector<CHeldRecord*> pointers;
        test::CRecordingHost host;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            held[i] = std::make_unique<CMemoryOutput>();
            holds[i] = std::make_unique<CHeldRecord>(kLimit);
            pointers.push_back(holds[i].get());
            ASSERT_TRUE(BuildFileRecord(host, key, compress, paths[i], "name" + std::to_string(i), dir / "stage",
                                        *held[i], holds[i].get()));
            // Only a stream longer than the hold is finished straight away.
            if (!compress) {
                EXPECT_EQ(holds[i]->Pending(), kSizes[i] != 300000) << i;
            }
        }
        std::unique_ptr<bool[]> completed(new bool[paths.size()]);
        CompleteHeldRecords(pointers.data(), pointers.size(), completed.get());
        EXPECT_TRUE(host.messages.empty());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE("size " + std::to_string(kSizes[i]));
            EXPECT_TRUE(completed[i]);
            EXPECT_FALSE(holds[i]->Pending());
            CMemoryOutput direct;
            ASSERT_TRUE(BuildFileRecord(host, key, compress, paths[i], "name" + std::to_string(i), dir / "stage",
                                        direct));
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
        CMemoryOutput direct(failAfter);
        EXPECT_FALSE(BuildFileRecord(directHost, key, false, bad, "bad", dir / "stage", direct));

        test::CRecordingHost host;
        CMemoryOutput goodOut, badOut(failAfter);
        CHeldRecord goodHeld(kLimit), badHeld(kLimit);
        ASSERT_TRUE(BuildFileRecord(host, key, false, good, "good", dir / "stage", goodOut, &goodHeld));
        ASSERT_TRUE(BuildFileRecord(host, key, false, bad, "bad", dir / "stage", badOut, &badHeld));
        CHeldRecord* records[] = {&goodHeld, &badHeld};
        bool completed[2] = {false, true};
        CompleteHeldRecords(records, 2, completed);
        EXPECT_TRUE(completed[0]);
        EXPECT_FALSE(completed[1]);
        ASSERT_EQ(directHost.messages.size(), 1u);
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0].text, directHost.messages[0].text);
        EXPECT_EQ(host.messages[0].caption, directHost.messages[0].caption);
        EXPECT_EQ(host.messages[0].icon, directHost.messages[0].icon);

        CMemoryOutput goodDirect;
        ASSERT_TRUE(BuildFileRecord(directHost, key, false, good, "good", dir / "stage", goodDirect));
        EXPECT_EQ(goodDirect.bytes, goodOut.bytes);
    }
}

}  // namespace
}  // namespace lockvane
