// Where the programs a run copies (the stub and the merger) are installed:
// beside the running program in a build tree, or in <prefix>/lib/lockvane
// once installed.
#pragma once

#include <string>

namespace lockvane {

inline constexpr const char* kStubProgramName = "Unsealer.exe";
inline constexpr const char* kMergerProgramName = "Joiner.exe";

// The folder holding Unsealer.exe for the running program ("" if unknown).
std::string FindInstalledProgramsFolder();

}  // namespace lockvane
