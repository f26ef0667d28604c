// The run's private working folder: made with mkdtemp (mode 0700) under the
// system's temporary directory, holding the working copy of the merger and
// what a file-based compression component stages; removed with everything in it at the
// end of the run. The folder walk is told its path so it never enters it.
#pragma once

#include <string>

#include "platform/FileUtil.h"

namespace lockvane {

// $TMPDIR, or /tmp.
std::string TemporaryFolderBase();

class CWorkingFolder {
public:
    CWorkingFolder() = default;
    ~CWorkingFolder();  // Remove()
    CWorkingFolder(const CWorkingFolder&) = delete;
    CWorkingFolder& operator=(const CWorkingFolder&) = delete;

    // Makes the folder (and first removes the folders of runs that were
    // killed); false with errno set.
    [[nodiscard]] bool Create();
    // Deletes the folder and everything in it (it only ever holds this run's
    // own working files); safe to call twice.
    void Remove() noexcept;
    const std::string& Path() const noexcept { return m_strPath; }

private:
    std::string m_strPath;
    CFd m_lock;
};

}  // namespace lockvane
