// Finding the installed stub and merger.
#include "platform/InstallLayout.h"

#include <climits>
#include <cstdlib>

#include "platform/FileUtil.h"

namespace lockvane {

// Tries the running program's own folder, then ../lib/lockvane beside it; the first that holds the
// stub file is returned, made canonical by realpath when that succeeds. When neither holds it, the
// program's own folder is returned, so "" comes back only when the program's path has no '/'.
std::string FindInstalledProgramsFolder() {
    std::string self = SelfExecutablePath();
    std::string folder = ParentFolderOf(self);
    if (folder.empty()) return {};
    // ParentFolderOf keeps the '/', so "/usr/bin/" becomes "/usr/bin".
    folder.pop_back();  // the trailing '/'
    for (const std::string& candidate : {folder, folder + "/../lib/lockvane"}) {
        if (!FileExists(candidate + "/" + kStubProgramName)) continue;
        char resolved[PATH_MAX];
        return ::realpath(candidate.c_str(), resolved) ? std::string(resolved) : candidate;
    }
    return folder;
}

}  // namespace lockvane

namespace lockvane {

const std::vector<std::string>& RecipientSystems() {
    static const std::vector<std::string> systems = {kLinuxX86_64, kLinuxAarch64, kWindowsX86_64};
    return systems;
}

bool IsRecipientSystem(std::string_view system) {
    for (const std::string& s : RecipientSystems())
        if (s == system) return true;
    return false;
}

std::string NativeRecipientSystem() {
#if defined(_WIN32)
    return kWindowsX86_64;
#elif defined(__aarch64__)
    return kLinuxAarch64;
#else
    return kLinuxX86_64;
#endif
}

std::string RecipientProgramPath(const std::string& stubPath, std::string_view system, std::string_view program) {
    if (stubPath.empty()) return {};
    std::string folder = ParentFolderOf(stubPath);  // with its trailing '/', or "" for a bare name
    // With stubPath "/opt/lib/lockvane/Unsealer.exe" and system "linux-aarch64", this gives
    // "/opt/lib/lockvane/linux-aarch64/" followed by the program name; a bare stub name gives a
    // relative path.
    return folder + std::string(system) + "/" + std::string(program);
}

}  // namespace lockvane
