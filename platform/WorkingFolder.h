// The run's private working folder: made with mkdtemp (mode 0700) under the
// system's temporary directory, holding the working archive, the working
// merger and the compression copies; removed with everything in it at the
// end of the run. The folder walk asks IsWorkingFolder so it never enters it.
#pragma once

#include <string>

namespace lockvane {

class CWorkingFolder {
public:
    CWorkingFolder() = default;
    ~CWorkingFolder();  // Remove()
    CWorkingFolder(const CWorkingFolder&) = delete;
    CWorkingFolder& operator=(const CWorkingFolder&) = delete;

    [[nodiscard]] bool Create();
    // Deletes the folder and everything in it (it only ever holds this run's
    // own working files); safe to call twice.
    void Remove() noexcept;
    const std::string& Path() const noexcept { return m_strPath; }

private:
    std::string m_strPath;
};

// The working folder of the run in progress ("" when none); the folder walk
// compares against it.
const std::string& CurrentWorkingFolder() noexcept;
void SetCurrentWorkingFolder(const std::string& path);

// True when `path` names the current working folder (same file-system object).
bool IsWorkingFolder(const std::string& path) noexcept;

}  // namespace lockvane
