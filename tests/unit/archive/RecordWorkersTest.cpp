// The worker pool's order: first come, first served, except a task that
// waits for its turn, which the workers pass over (building what comes
// after it) until its file is next in the archive.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "archive/RecordPipeline.h"

namespace lockvane {
namespace {

class CLoggingTask final : public CSealTask {
public:
    CLoggingTask(CMemoryBudget& budget, const std::string& folder, std::string name, bool waits,
                 std::vector<std::string>& log, std::mutex& mutex)
        : CSealTask(budget, folder), m_strName(std::move(name)), m_bWaits(waits), m_log(log), m_mutex(mutex) {}
    void Run() override {
        std::lock_guard lock(m_mutex);
        m_log.push_back(m_strName);
        result = RecordBuild::Built;
    }
    uint64_t Size() const noexcept override { return 1; }
    bool WaitsForItsTurn() const noexcept override { return m_bWaits; }

private:
    std::string m_strName;
    bool m_bWaits;
    std::vector<std::string>& m_log;
    std::mutex& m_mutex;
};

class RecordWorkersTest : public ::testing::Test {
protected:
    std::shared_ptr<CLoggingTask> Make(const char* name, bool waits) {
        return std::make_shared<CLoggingTask>(budget, dir.Path(), name, waits, log, mutex);
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex);
        return log;
    }
    test::TempDir dir;
    CMemoryBudget budget{1 << 20};
    std::vector<std::string> log;
    std::mutex mutex;
};

TEST_F(RecordWorkersTest, ATaskWaitingForItsTurnIsPassedOverUntilItIsGivenIt) {
    const auto large = Make("large", true);
    const auto small1 = Make("small1", false);
    const auto small2 = Make("small2", false);
    CRecordWorkers workers(1);
    ASSERT_EQ(workers.Count(), 1u);
    workers.Submit(large);
    workers.Submit(small1);
    workers.Submit(small2);
    workers.Wait(*small1);
    workers.Wait(*small2);
    EXPECT_FALSE(workers.IsDone(*large));

    workers.GiveTurn(*large);
    workers.Wait(*large);
    EXPECT_EQ(Log(), (std::vector<std::string>{"small1", "small2", "large"}));
}

TEST_F(RecordWorkersTest, ATaskGivenItsTurnBeforeAnyWorkerIsFreeKeepsItsPlace) {
    const auto large = Make("large", true);
    const auto next = Make("next", false);
    large->bTurn = true;  // given before the pool sees it
    CRecordWorkers workers(1);
    workers.Submit(large);
    workers.Submit(next);
    workers.Wait(*next);
    workers.Wait(*large);
    EXPECT_EQ(Log(), (std::vector<std::string>{"large", "next"}));
}

}  // namespace
}  // namespace lockvane
