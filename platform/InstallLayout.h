// Where the programs a run copies (the stub and the merger) are installed:
// beside the running program in a build tree, or in <prefix>/lib/lockvane
// once installed.
#pragma once

#include <string>

#include "platform/Texts.h"

namespace lockvane {


// The folder holding Unsealer.exe for the running program ("" if unknown).
std::string FindInstalledProgramsFolder();

}  // namespace lockvane
