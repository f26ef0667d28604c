// Thread starts that report failure instead of throwing.
#include "platform/ThreadStart.h"

#include <atomic>
#include <system_error>

namespace lockvane {
namespace {
// Count of thread starts still to be refused; FailNextThreadStarts sets it and each refused start
// takes one off it.
std::atomic<int> g_failingStarts{0};
}  // namespace

bool StartThread(std::thread& thread, std::function<void()> body) noexcept {
    int left = g_failingStarts.load();
    while (left > 0) {
        // On a lost race compare_exchange_weak reloads `left`, so concurrent starts each use up
        // exactly one refusal: after FailNextThreadStarts(2), two starts fail.
        if (g_failingStarts.compare_exchange_weak(left, left - 1)) return false;
    }
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void FailNextThreadStarts(int count) noexcept { g_failingStarts.store(count); }

}  // namespace lockvane
