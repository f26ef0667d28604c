// Which names Windows cannot hold: a Linux sender can make them, a Windows
// recipient's stub must skip them, and the sealing side warns about them
// when the recipient is on Windows.
#pragma once

#include <string>
#include <string_view>

namespace lockvane {

// Why Windows cannot hold `part` as one file or folder name (reserved
// device names such as CON or LPT1 with any extension, a trailing dot or
// space, one of <>:"|?*, a control character, a '\' or '/'), or "" when it
// can. A ':' also covers alternate data streams ("file:stream").
std::string WindowsNameProblem(std::string_view part);

// `name` with ASCII letters in lower case: two names Windows takes for the
// same one (letter case only) fold to the same text.
std::string FoldNameCase(std::string_view name);

}  // namespace lockvane
