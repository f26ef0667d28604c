// Progress of a run, for front ends that show a bar, and the way a user's
// Cancel reaches the work: asked between files and between the pieces of a
// file, before the archive is put in place, and during split and upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace lockvane {

struct JobProgress {
    uint64_t filesDone = 0;
    uint64_t filesTotal = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    std::string currentName;  // archive name of the file being worked on
};

class CProgressObserver {
public:
    virtual ~CProgressObserver() = default;
    virtual void ReportProgress(const JobProgress& /*progress*/) {}
    // Asked from whichever thread is working for the run: must be safe to
    // call from any thread, and cheap.
    virtual bool IsCancelRequested() { return false; }
};

// A run's stop request as every thread working for it sees it; once asked
// for, it stays asked for.
class CCancelCheck {
public:
    explicit CCancelCheck(CProgressObserver* observer) noexcept : m_pObserver(observer) {}
    bool Requested() noexcept {
        if (!m_bRequested.load(std::memory_order_relaxed) && m_pObserver && m_pObserver->IsCancelRequested())
            m_bRequested = true;
        return m_bRequested.load(std::memory_order_relaxed);
    }

private:
    CProgressObserver* m_pObserver;
    std::atomic<bool> m_bRequested{false};
};

}  // namespace lockvane
