// The worker pool's order: first come, first served, except a task that
// waits for its turn, which the workers pass over (building what comes
// after it) until its file is next in the archive or nothing else is left.
#include <gtest/gtest.h>

#include <future>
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
                 std::vector<std::string>& log, std::mutex& mutex, std::shared_future<void> gate)
        : CSealTask(budget, folder), m_strName(std::move(name)), m_bWaits(waits), m_log(log), m_mutex(mutex),
          m_gate(std::move(gate)) {}
    void Run() override {
        if (m_gate.valid()) m_gate.wait();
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
    std::shared_future<void> m_gate;
};

// One worker, held by a first task until the test has queued the rest, so
// the order it then takes them in is the pool's alone.
class RecordWorkersTest : public ::testing::Test {
protected:
    std::shared_ptr<CLoggingTask> Make(const char* name, bool waits) {
        return std::make_shared<CLoggingTask>(budget, dir.Path(), name, waits, log, mutex, std::shared_future<void>());
    }
    std::vector<std::string> RunQueued(const std::vector<std::shared_ptr<CLoggingTask>>& tasks,
                                       const std::function<void(CRecordWorkers&)>& whileHeld = {}) {
        std::promise<void> release;
        const auto gate = std::make_shared<CLoggingTask>(budget, dir.Path(), "gate", false, log, mutex,
                                                         release.get_future().share());
        CRecordWorkers workers(1);
        EXPECT_EQ(workers.Count(), 1u);
        workers.Submit(gate);
        for (const auto& task : tasks) workers.Submit(task);
        if (whileHeld) whileHeld(workers);
        release.set_value();
        for (const auto& task : tasks) workers.Wait(*task);
        std::lock_guard lock(mutex);
        return log;
    }
    test::TempDir dir;
    CMemoryBudget budget{1 << 20};
    std::vector<std::string> log;
    std::mutex mutex;
};

TEST_F(RecordWorkersTest, ATaskWaitingForItsTurnIsPassedOverWhileOthersAreQueued) {
    const auto large = Make("large", true), small1 = Make("small1", false), small2 = Make("small2", false);
    EXPECT_EQ(RunQueued({large, small1, small2}), (std::vector<std::string>{"gate", "small1", "small2", "large"}));
}

TEST_F(RecordWorkersTest, ATaskGivenItsTurnKeepsItsPlace) {
    const auto large = Make("large", true), next = Make("next", false);
    EXPECT_EQ(RunQueued({large, next}, [&](CRecordWorkers& workers) { workers.GiveTurn(*large); }),
              (std::vector<std::string>{"gate", "large", "next"}));
}

TEST_F(RecordWorkersTest, TasksThatWaitAreTakenInOrderWhenNothingElseIsLeft) {
    const auto large1 = Make("large1", true), large2 = Make("large2", true);
    EXPECT_EQ(RunQueued({large1, large2}), (std::vector<std::string>{"gate", "large1", "large2"}));
}

}  // namespace
}  // namespace lockvane
