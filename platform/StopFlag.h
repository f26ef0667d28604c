// The flag a signal handler raises to stop a run: the signal's number, 0
// while running. A lock-free atomic, so the handler may store to it and any
// thread may read it.
#pragma once

#include <atomic>

namespace lockvane {

using StopFlag = std::atomic<int>;
static_assert(StopFlag::is_always_lock_free);

}  // namespace lockvane
