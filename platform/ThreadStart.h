// Starting a thread without letting std::system_error escape: a machine out
// of threads (or a process at its limit) makes the caller do the work on
// its own thread instead of ending the program.
#pragma once

#include <functional>
#include <thread>

namespace lockvane {

// Starts `body` on `thread`; false (and `thread` left empty) when the
// system refuses a new thread.
[[nodiscard]] bool StartThread(std::thread& thread, std::function<void()> body) noexcept;

// Makes the next `count` thread starts fail, as a system out of threads
// would; for the tests of the fallbacks.
void FailNextThreadStarts(int count) noexcept;

}  // namespace lockvane
