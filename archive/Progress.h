// Progress of a run, for front ends that show a bar, and the way a user's
// Cancel reaches the work: it is asked between files, never mid-file.
#pragma once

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
    virtual bool IsCancelRequested() { return false; }
};

}  // namespace lockvane
