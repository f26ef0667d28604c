// What the merger needs from the system, once for POSIX (JoinerPosix.cpp)
// and once for Windows (JoinerWin32.cpp): file identities, a look at the
// output path, the output written under a temporary name, and the program's
// own setup. The plan and the checks in PieceJoiner.cpp are the same
// everywhere.
#pragma once

#include <cstdint>
#include <string>

#include "format/ArchiveFile.h"
#include "platform/StopFlag.h"

namespace lockvane {

struct JoinFileId {
    uint64_t nDevice = 0;
    uint64_t nFile = 0;
    bool operator==(const JoinFileId&) const = default;
};

// The identity of an open file.
JoinFileId FileIdOf(const CArchiveFile& file);

struct JoinPathInfo {
    bool bExists = false;    // something is at the path (a link counts)
    bool bFolder = false;
    bool bRegular = false;   // a plain file, not a link, device or pipe
    JoinFileId id;           // of what is at the path itself
    bool bReaches = false;   // a link there leads to an existing file:
    JoinFileId targetId;     // that file's identity
};
JoinPathInfo LookAtPath(const std::string& path);

// The folder part of `path` with its separator ("" when it has none).
std::string JoinFolderOf(const std::string& path);

// Where this system's program image ends in `file` (0 when unknown).
uint64_t JoinProgramEnd(const CPositionalReader& file);

// The joined archive, written under a temporary name beside the output and
// moved over it by Commit(); destroyed uncommitted it removes itself.
class CJoinOutput {
public:
    CJoinOutput() = default;
    ~CJoinOutput();
    CJoinOutput(const CJoinOutput&) = delete;
    CJoinOutput& operator=(const CJoinOutput&) = delete;
    // False with errno set.
    [[nodiscard]] bool Open(const std::string& path);
    [[nodiscard]] bool Write(const uint8_t* data, std::size_t size);
    [[nodiscard]] bool Flush();
    const std::string& TemporaryPath() const noexcept { return m_strTemp; }
    // Executable for whoever may run it where that is a file's property;
    // without `replace` an existing output makes it fail (errno EEXIST).
    [[nodiscard]] bool Commit(bool replace);

private:
    std::string m_strTarget, m_strTemp;
    void* m_pFile = nullptr;  // the system's handle
};

// The running program's own file; "" (errno set) when unknown.
std::string JoinerOwnPath();
// Arranges for Ctrl+C and the like to raise `stop` and returns it.
const StopFlag* CatchJoinerStops();
// After the run: a stop by a signal ends the program by that signal.
void EndByCaughtStop();

}  // namespace lockvane
