// The run's private working folder: made with mkdtemp (mode 0700) under the
// system's temporary directory, holding the working archive, the working
// merger and the compression copies; removed with everything in it at the
// end of the run. The folder walk is told its path so it never enters it.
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

}  // namespace lockvane
