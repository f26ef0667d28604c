// Finding the installed stub and merger.
#include "platform/InstallLayout.h"

#include <climits>
#include <cstdlib>

#include "platform/FileUtil.h"

namespace lockvane {

std::string FindInstalledProgramsFolder() {
    std::string self = SelfExecutablePath();
    std::string folder = ParentFolderOf(self);
    if (folder.empty()) return {};
    folder.pop_back();  // the trailing '/'
    for (const std::string& candidate : {folder, folder + "/../lib/lockvane"}) {
        if (!FileExists(candidate + "/" + kStubProgramName)) continue;
        char resolved[PATH_MAX];
        return ::realpath(candidate.c_str(), resolved) ? std::string(resolved) : candidate;
    }
    return folder;
}

}  // namespace lockvane
