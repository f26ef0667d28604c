// Where the programs a run copies (the stub and the merger) are installed:
// beside the running program in a build tree, or in <prefix>/lib/lockvane
// once installed; and where each recipient system's programs are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Texts.h"

namespace lockvane {

// The folder holding Unsealer.exe for the running program ("" if unknown).
std::string FindInstalledProgramsFolder();

// The systems a recipient may use, as the command line and the install
// layout name them.
inline constexpr const char* kLinuxX86_64 = "linux-x86_64";
inline constexpr const char* kLinuxAarch64 = "linux-aarch64";
inline constexpr const char* kWindowsX86_64 = "windows-x86_64";
const std::vector<std::string>& RecipientSystems();
bool IsRecipientSystem(std::string_view system);
// The system this program runs on: its own stub is the default one.
std::string NativeRecipientSystem();

// Each system's stub and merger live in a folder named after the system
// beside the registered stub ("ExePath"): dirname(ExePath)/<system>/
// Unsealer.exe and .../<system>/Joiner.exe, in an install
// (<prefix>/lib/lockvane/<system>/) and in a build tree (build/bin/<system>/)
// alike. The native system is the exception: its programs are the
// registered ones themselves ("ExePath", "MergePath"), so nothing is
// installed twice and a user who registers other programs gets them.
// `program` is kStubProgramName or kMergerProgramName; "" when `stubPath`
// is "".
std::string RecipientProgramPath(const std::string& stubPath, std::string_view system, std::string_view program);

}  // namespace lockvane
