// The names Windows cannot hold. A Linux sender can make names that no
// Windows file system takes: the sealing side warns about them when the
// recipient is on Windows (while the sender can still rename them), and the
// Windows stub skips them, each named. One rule for both sides, here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lockvane {

// Why Windows cannot hold a file or folder named `part` (one part of a path,
// without separators of the archive's own), or "" when it can:
//   - a reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9) with
//     or without an extension, in any letter case;
//   - a name that ends in a dot or a space (Windows drops them, so it would
//     become another name);
//   - < > " | ? * or a control character;
//   - ':' (a drive letter or an alternate data stream of another file);
//   - '\' or '/' inside the name (Windows takes both as separators).
// "." and ".." are not judged here: they are hostile on every system.
std::string WindowsNamePartProblem(std::string_view part);

// The same for a whole name given as its parts, judging each part: the
// first problem, naming the folder when it is in one (made printable).
std::string WindowsNameProblem(const std::vector<std::string>& parts);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF): Windows keeps names in UTF-16, and bytes that are
// not UTF-8 have no UTF-16 form.
bool IsValidUtf8(std::string_view text) noexcept;

// One character as Windows upper-cases it when it compares file names: a
// letter of a one-to-one case pair becomes its capital, anything else
// (characters beyond U+FFFF, which Windows compares as UTF-16 halves;
// ß, whose capital is two letters; the dotless i, the long s, the final
// sigma and the title-case letters such as U+01C5, whose capitals belong
// to other small letters) stays itself. On Windows the system's own table
// answers; elsewhere the C library's Unicode tables, with the same
// one-to-one rule (see WindowsCasePosix.cpp).
char32_t WindowsUpperCase(char32_t c);

// Names as Windows compares them: each character upper-cased as above.
// Names equal under this key are one file on Windows.
std::string WindowsCaseKey(std::string_view name);

// Finds the names that Windows would take as one: each group of two or more
// names (in the order met) whose WindowsCaseKey is equal but whose bytes
// differ.
class CCaseCollisionFinder {
public:
    void Add(std::string_view name);
    // The groups, each in the order the names were added.
    std::vector<std::vector<std::string>> Collisions() const;

private:
    std::vector<std::pair<std::string, std::string>> m_names;  // key, name
};

}  // namespace lockvane
