// The merger's system part on Windows: UTF-16 paths with the "\\?\"
// prefix, identities from the volume serial and file index, and a link
// (reparse point) at the output never followed or replaced.
#define _CRT_RAND_S
#include <cerrno>
#include <cstdlib>
#include <io.h>
#include <windows.h>

#include "format/PeExtent.h"
#include "merger/JoinerSystem.h"
#include "platform/WinText.h"

namespace lockvane {
namespace {

StopFlag g_nStopSignal{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
    // CTRL_C_EVENT is 0, so adding 1 keeps every event apart from "no stop". Returning TRUE marks
    // the event handled, and the process runs on until the join sees the flag.
    g_nStopSignal.store(int(event) + 1, std::memory_order_relaxed);
    return TRUE;
}

JoinFileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
    // The volume serial number and the 64-bit file index, joined from its two halves, play the
    // part that device and inode play on POSIX.
    return JoinFileId{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool InfoAt(const std::wstring& path, bool follow, BY_HANDLE_FILE_INFORMATION& info) {
    // Read-attributes access with every sharing mode opens files others hold open.
    // FILE_FLAG_BACKUP_SEMANTICS lets folders open, and without `follow`
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

JoinFileId FileIdOf(const CArchiveFile& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(file.Descriptor())), &info)) return {};
    return IdOf(info);
}

JoinPathInfo LookAtPath(const std::string& path) {
    JoinPathInfo out;
    const std::wstring full = LongFullPath(path);
    BY_HANDLE_FILE_INFORMATION info{};
    // A path LongFullPath cannot form is treated as absent.
    if (full.empty() || !InfoAt(full, false, info)) return out;
    out.bExists = true;
    out.bFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A reparse point is not regular even when it is no folder, so a link at the output is never
    // replaced.
    out.bRegular = !out.bFolder && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    out.id = IdOf(info);
    BY_HANDLE_FILE_INFORMATION target{};
    out.bReaches = InfoAt(full, true, target);
    if (out.bReaches) out.targetId = IdOf(target);
    return out;
}

std::string JoinFolderOf(const std::string& path) {
    // The separator is kept: "C:\out\a.exe" gives "C:\out\", and a bare name gives "".
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

uint64_t JoinProgramEnd(const CPositionalReader& file) { return PeFileEnd(file); }

CJoinOutput::~CJoinOutput() {
    // After Commit, m_pFile is null and m_strTemp is empty, so a committed output is neither
    // closed again nor deleted; otherwise the temporary file is removed.
    if (m_pFile) CloseHandle(static_cast<HANDLE>(m_pFile));
    if (!m_strTemp.empty()) DeleteFileW(LongFullPath(m_strTemp).c_str());
}

bool CJoinOutput::Open(const std::string& path) {
    m_strTarget = path;
    const std::string folder = JoinFolderOf(path);
    // Up to 100 random names are tried. CREATE_NEW fails instead of opening an existing name, and
    // only that error moves on to the next try; when all 100 are taken the call fails with EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned random = 0;
        // If rand_s fails, the tick count plus the attempt number still gives each try a different
        // name.
        if (rand_s(&random) != 0) random = GetTickCount() + unsigned(attempt);
        char name[32];
        std::snprintf(name, sizeof name, ".lockvane-%08x", random);
        const std::string temp = folder + name;
        // Not shared while it is written, so nothing else takes it meanwhile.
        HANDLE h = CreateFileW(LongFullPath(temp).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            errno = ErrnoFromWinError(GetLastError());
            return false;
        }
        m_pFile = h;
        m_strTemp = temp;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool CJoinOutput::Write(const uint8_t* data, std::size_t size) {
    while (size > 0) {
        // WriteFile takes a DWORD count, so writes go in chunks of at most 1 GiB. A write that
        // reports 0 bytes counts as failure, so the loop cannot spin.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(m_pFile), data, chunk, &written, nullptr) || written == 0) {
            errno = ErrnoFromWinError(GetLastError());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool CJoinOutput::Flush() {
    if (FlushFileBuffers(static_cast<HANDLE>(m_pFile))) return true;
    errno = ErrnoFromWinError(GetLastError());
    return false;
}

bool CJoinOutput::Commit(bool replace) {
    // The handle was opened without delete sharing, so it must be closed before the file can be
    // moved. If the move fails, m_strTemp stays set and the destructor removes the file.
    CloseHandle(static_cast<HANDLE>(m_pFile));
    m_pFile = nullptr;
    // On Windows a program is runnable by its name; there is no mode to set.
    if (!MoveFileExW(LongFullPath(m_strTemp).c_str(), LongFullPath(m_strTarget).c_str(),
                     (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH)) {
        errno = ErrnoFromWinError(GetLastError());
        return false;
    }
    m_strTemp.clear();
    return true;
}

std::string JoinerOwnPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // When the path does not fit, GetModuleFileNameW fills the buffer and returns its size. So
        // n equal to the size means the path was cut: the buffer doubles (260, 520, …) and the
        // call is made again.
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) {
            errno = ENOENT;
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

const StopFlag* CatchJoinerStops() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return &g_nStopSignal;
}

// Nothing to raise again: the console handler already let the program run on, and RunJoiner
// returns its status.
void EndByCaughtStop() {}

}  // namespace lockvane
