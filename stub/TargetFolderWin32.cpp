// The extraction folder on Windows. Names are UTF-8 inside the program and
// UTF-16 on disk; every path is a "\\?\" full path, so deep trees pass the
// 260-character limit. Every folder below the target is opened without
// following reparse points (FILE_FLAG_OPEN_REPARSE_POINT) and refused when
// it is one, and stays open without delete sharing while it is used, so a
// junction or link can neither lie in the way nor be swapped in.
// Temporary files are open without sharing while they are written, which
// is their lock: a later run can delete only those no run holds.
#define _CRT_RAND_S
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <windows.h>

#include "platform/Text.h"
#include "platform/WinText.h"
#include "stub/TargetFolder.h"

namespace lockvane {
namespace {

// rand_s supplies both halves. If either call fails, the tick count mixed with a scaled
// per-process counter fills the low half and the process id fills the high half.
std::string NewTemporaryName() {
    unsigned low = 0, high = 0;
    if (rand_s(&low) != 0 || rand_s(&high) != 0) {
        static unsigned s_nCounter = 0;
        low = GetTickCount() ^ (++s_nCounter * 0x9E3779B9u);
        high = GetCurrentProcessId();
    }
    return UnsealingTemporaryName((uint64_t(high) << 32) | low);
}

// Joins with a backslash and widens the UTF-8 name to UTF-16. The name itself is not checked.
std::wstring Child(const std::wstring& folder, std::string_view name) { return folder + L"\\" + Widen(name); }

HANDLE OpenFolderHandle(const std::wstring& path, bool followLinks, DWORD& attributes) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder handle at all.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point itself instead of its target. Leaving out
    // FILE_SHARE_DELETE means that others cannot delete or rename the folder while the handle is
    // open.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    // When write-attributes access is denied, the folder is opened again without it, so read-only
    // folders still open. Setting a time through such a handle then fails.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    BY_HANDLE_FILE_INFORMATION info{};
    // The error code is restored after CloseHandle so that the caller's GetLastError reports the
    // failed query.
    if (!GetFileInformationByHandle(h, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    attributes = info.dwFileAttributes;
    return h;
}

enum class ChildState { Folder, Missing, Link, NotFolder, Failed };

// Opens `name` in `parent` as a folder, never through a reparse point.
ChildState OpenChildFolder(const std::wstring& parent, const std::string& name, HANDLE& handle, DWORD& error) {
    DWORD attributes = 0;
    // The attributes come from the opened handle itself, so the checks below apply to the very
    // object that stays open.
    handle = OpenFolderHandle(Child(parent, name), false, attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        // ERROR_PATH_NOT_FOUND also counts as Missing; it is the code given when the parent is
        // gone too.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ChildState::Missing
                                                                               : ChildState::Failed;
    }
    // A junction also carries the folder attribute, so the reparse check has to come first.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        return ChildState::Link;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        return ChildState::NotFolder;
    }
    return ChildState::Folder;
}

std::string ChildProblem(ChildState state, const std::string& shown, DWORD error) {
    if (state == ChildState::Link)
        return "\"" + shown + "\" is a link (a reparse point); nothing is written through links";
    if (state == ChildState::NotFolder) return "\"" + shown + "\" is a file where a folder is needed";
    return "cannot open the folder \"" + shown + "\"" + WinErrorReason(error);
}

FILETIME ToFileTime(const StoredTime& time, bool& ok) {
    // 100-nanosecond steps since 1601.
    constexpr int64_t kEpochDifference = 11644473600;
    FILETIME ft{};
    // Only seconds from the 1601 epoch up to below 2^40 are accepted; anything else sets ok to
    // false. For example, nSeconds 0 with nNanoseconds 500 gives ticks = 11644473600 × 10000000 +
    // 5.
    ok = time.nSeconds >= -kEpochDifference && time.nSeconds < (int64_t(1) << 40);
    if (!ok) return ft;
    const uint64_t ticks = uint64_t(time.nSeconds + kEpochDifference) * 10000000u + time.nNanoseconds / 100;
    ft.dwLowDateTime = DWORD(ticks);
    ft.dwHighDateTime = DWORD(ticks >> 32);
    return ft;
}

bool SetTime(HANDLE h, const StoredTime& time) {
    bool ok = false;
    const FILETIME ft = ToFileTime(time, ok);
    // A time that cannot be converted is not applied and still counts as success; only a failing
    // SetFileTime returns false.
    return !ok || SetFileTime(h, nullptr, nullptr, &ft);
}

std::string MoveProblem(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
               ? "it appeared while unsealing and was not replaced"
               : WinErrorReason(error).substr(2, std::string::npos) /* without " (" */;
}

// The names in `folder` (not "." and ".."), with their attributes.
template <typename Visit>
void ForEachName(const std::wstring& folder, Visit visit) {
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic leaves out the short 8.3 names. If the listing cannot start, `visit` is
    // never called.
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") visit(name, found.dwFileAttributes);
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

// Empties and removes a staging folder no run holds any more; only its
// plain files go, anything else keeps it there.
void RemoveStagingFolderAt(const std::wstring& path) {
    // Entries that are folders or reparse points stay, and then RemoveDirectoryW fails on the
    // folder that is not empty.
    ForEachName(path, [&](const std::wstring& name, DWORD attributes) {
        if (!(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            DeleteFileW((path + L"\\" + name).c_str());
    });
    RemoveDirectoryW(path.c_str());
}

}  // namespace

// The handles of every ancestor in m_above move along with the folder, so the whole opened chain
// stays held by one object.
CFolder& CFolder::operator=(CFolder&& other) noexcept {
    if (this != &other) {
        Reset();
        m_handle = other.m_handle;
        m_path = std::move(other.m_path);
        m_above = std::move(other.m_above);
        other.m_handle = INVALID_HANDLE_VALUE;
        other.m_above.clear();
    }
    return *this;
}

bool CFolder::Valid() const noexcept { return m_handle != INVALID_HANDLE_VALUE; }

void CFolder::Reset() noexcept {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    // Every ancestor handle is closed along with the folder's own.
    for (HANDLE h : m_above) CloseHandle(h);
    m_above.clear();
}

bool CTargetFolder::OpenExisting(const std::string& path, bool& exists, std::string& error) {
    m_strPath = path;
    const std::wstring full = LongFullPath(path);
    DWORD attributes = 0;
    // The target itself is the user's choice, so a link naming it is
    // followed like any command would; only what lies below it is guarded.
    HANDLE h = full.empty() ? INVALID_HANDLE_VALUE : OpenFolderHandle(full, true, attributes);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        exists = false;
        // A missing target is success with exists set to false, as in the POSIX version.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
        error = "cannot open \"" + path + "\"" + WinErrorReason(e);
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        error = "\"" + path + "\" is not a folder";
        return false;
    }
    exists = true;
    // Reset closes any previously held handle before the new one is stored.
    m_folder.Reset();
    m_folder.m_handle = h;
    m_folder.m_path = full;
    return true;
}

bool CTargetFolder::OpenOrCreate(const std::string& path, std::string& error) {
    m_strPath = path;
    const std::wstring full = LongFullPath(path);
    if (full.empty()) {
        error = "cannot use the folder \"" + path + "\"" + WinErrorReason(GetLastError());
        return false;
    }
    // Past the "\\?\C:\" or "\\?\UNC\server\share\" root, each folder on
    // the way is made when missing.
    std::size_t start = 4;
    if (full.compare(4, 4, L"UNC\\") == 0) {
        start = full.find(L'\\', 8);
        start = start == std::wstring::npos ? full.size() : full.find(L'\\', start + 1);
        if (start == std::wstring::npos) start = full.size();
    } else {
        start = full.find(L'\\', 4);
        if (start == std::wstring::npos) start = full.size();
    }
    for (std::size_t pos = start + 1; pos <= full.size(); ++pos) {
        if (pos < full.size() && full[pos] != L'\\') continue;
        const std::wstring prefix = full.substr(0, pos);
        if (CreateDirectoryW(prefix.c_str(), nullptr)) {
            // The recorded prefix keeps its "\\?\" form, which RemoveCreatedIfEmpty widens back
            // into a usable path.
            m_created.push_back(Narrow(prefix));
        } else if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) {
            // substr(4) drops the "\\?\" prefix from the path shown in the message.
            error = "cannot create the folder \"" + Narrow(prefix.substr(4)) + "\"" + WinErrorReason(GetLastError());
            return false;
        }
    }
    bool exists = false;
    if (!OpenExisting(path, exists, error)) return false;
    if (!exists) {
        error = "cannot open \"" + path + "\"" + WinErrorReason(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

void CTargetFolder::RemoveCreatedIfEmpty() noexcept {
    if (m_created.empty()) return;
    // Afterwards m_folder is invalid, so the target has to be opened again before any further use.
    m_folder.Reset();  // our own handle would keep it
    // Folders are removed deepest first, and the loop stops at the first one that cannot go,
    // because every shallower folder contains it.
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it)
        if (!RemoveDirectoryW(Widen(*it).c_str())) break;
    m_created.clear();
}

void CTargetFolder::CheckPlannedFile(const std::vector<std::string>& folders, const std::string& fileName,
                                     bool overwrite, std::vector<std::string>& problems) const {
    if (!m_folder.Valid()) return;  // a target that isn't there yet holds nothing in the way
    std::vector<std::string> parts = folders;
    parts.push_back(fileName);
    std::wstring at = m_folder.m_path;
    std::vector<HANDLE> held;
    // CRelease closes every held handle on each return path. Until then, each folder walked
    // through stays open without delete sharing, so it cannot be swapped while the walk goes on.
    struct CRelease {
        std::vector<HANDLE>& held;
        ~CRelease() {
            for (HANDLE h : held) CloseHandle(h);
        }
    } release{held};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD error = 0;
        const ChildState state = OpenChildFolder(at, parts[i], h, error);
        if (state == ChildState::Missing) return;  // made fresh when extracting
        if (state != ChildState::Folder) {
            problems.push_back(ChildProblem(state, Shown(parts, i + 1), error));
            return;
        }
        held.push_back(h);
        at = Child(at, parts[i]);
    }
    // The final entry is only looked at by path, not opened, so nothing is held on it.
    const DWORD attributes = GetFileAttributesW(Child(at, fileName).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            problems.push_back("cannot check \"" + Shown(parts, parts.size()) + "\"" + WinErrorReason(e));
        return;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" is a folder where a file is to be written");
    else if (!overwrite)
        problems.push_back("\"" + Shown(parts, parts.size()) + "\" already exists (--overwrite replaces it)");
}

// Same walk as CheckPlannedFile with no file at the end. Leaving the loop by break lets the one
// close loop below release every handle.
void CTargetFolder::CheckPlannedFolder(const std::vector<std::string>& folders, std::vector<std::string>& problems) const {
    if (!m_folder.Valid()) return;
    std::wstring at = m_folder.m_path;
    std::vector<HANDLE> held;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD error = 0;
        const ChildState state = OpenChildFolder(at, folders[i], h, error);
        if (state != ChildState::Folder) {
            if (state != ChildState::Missing) problems.push_back(ChildProblem(state, Shown(folders, i + 1), error));
            break;
        }
        held.push_back(h);
        at = Child(at, folders[i]);
    }
    for (HANDLE h : held) CloseHandle(h);
}

// The walk starts from a fresh handle on the target, with links followed as in OpenExisting. Each
// parent handle is moved into m_above, so the whole chain stays open without delete sharing for as
// long as the returned folder lives. For {"a","b"}, m_handle is on "a\b" and m_above holds the
// target and "a".
CFolder CTargetFolder::OpenFolder(const std::vector<std::string>& folders, std::string& error) const {
    CFolder out;
    DWORD attributes = 0;
    out.m_handle = OpenFolderHandle(m_folder.m_path, true, attributes);
    out.m_path = m_folder.m_path;
    if (!out.Valid()) {
        error = "cannot open \"" + m_strPath + "\"" + WinErrorReason(GetLastError());
        return CFolder();
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string& part = folders[i];
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD e = 0;
        ChildState state = OpenChildFolder(out.m_path, part, h, e);
        if (state == ChildState::Missing) {
            // ERROR_ALREADY_EXISTS is accepted because someone may have made the folder in
            // between; the re-open decides.
            if (!CreateDirectoryW(Child(out.m_path, part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                error = "cannot create the folder \"" + Shown(folders, i + 1) + "\"" + WinErrorReason(GetLastError());
                return CFolder();
            }
            // Opened again without following, so a link put there meanwhile is refused.
            state = OpenChildFolder(out.m_path, part, h, e);
        }
        if (state != ChildState::Folder) {
            error = ChildProblem(state, Shown(folders, i + 1), e);
            return CFolder();
        }
        out.m_above.push_back(out.m_handle);
        out.m_handle = h;
        out.m_path = Child(out.m_path, part);
    }
    return out;
}

// Reparse points are skipped. A folder is probed by opening it with DELETE access before it is
// emptied. A file goes only if DeleteFileW succeeds, and the returned names are those that
// actually went.
std::vector<std::string> RemoveStaleTemporaries(const CFolder& folder) {
    std::vector<std::string> removed;
    ForEachName(folder.m_path, [&](const std::wstring& wide, DWORD attributes) {
        const std::string name = Narrow(wide);
        if (!IsUnsealingTemporaryName(name) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
        const std::wstring path = folder.m_path + L"\\" + wide;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A run that stages there holds the folder open without delete
            // sharing: then this open fails and the folder stays.
            HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
            if (h == INVALID_HANDLE_VALUE) return;
            CloseHandle(h);
            RemoveStagingFolderAt(path);
            // Success is judged by the path being gone afterwards.
            if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) removed.push_back(name);
        } else if (DeleteFileW(path.c_str())) {
            removed.push_back(name);  // a file being written is open unshared: it cannot go
        }
    });
    return removed;
}

// This always fails with the same message, whatever it is asked.
bool CreateLinkAt(const CFolder&, const std::string&, const std::string&, bool, const StoredTime&,
                  std::string& error) {
    error = "links are not made on this system";
    return false;
}

bool SetFolderModeAndTime(const CFolder& folder, uint32_t, const StoredTime& time, std::string& error) {
    // Windows has no permission bits to set; the time is set.
    if (SetTime(folder.m_handle, time)) return true;
    error = WinErrorReason(GetLastError());
    return false;
}

CStagedFile& CStagedFile::operator=(CStagedFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = other.m_handle;
        other.m_handle = INVALID_HANDLE_VALUE;
    }
    return *this;
}

bool CStagedFile::Valid() const noexcept { return m_handle != INVALID_HANDLE_VALUE; }

void CStagedFile::Close() noexcept {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

// On a handle opened without FILE_FLAG_OVERLAPPED, WriteFile with an OVERLAPPED structure writes
// synchronously at the offset given there, and the 64-bit offset is split across its two fields.
// Chunks are capped at 1 GiB for the DWORD length, so 3 GiB goes out as three writes.
bool CStagedFile::WriteAt(const uint8_t* data, std::size_t size, uint64_t offset, int& error) noexcept {
    while (size > 0) {
        OVERLAPPED where{};
        where.Offset = DWORD(offset);
        where.OffsetHigh = DWORD(offset >> 32);
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD written = 0;
        if (!WriteFile(m_handle, data, chunk, &written, &where) || written == 0) {
            error = ErrnoFromWinError(GetLastError());
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

bool CStagedFile::Finish(uint64_t size, uint32_t, const StoredTime& time, bool sync, std::string& error) {
    // The length covers the zero runs that were not written; the time is
    // kept by the move into place. Windows has no mode bits to set.
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(size);
    // The file pointer is moved to `size` and the end is set there, then the time is applied, and
    // the file is flushed only when asked.
    const bool ok = SetFilePointerEx(m_handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(m_handle) &&
                    SetTime(m_handle, time) && (!sync || FlushFileBuffers(m_handle));
    if (!ok) error = WinErrorReason(GetLastError());
    // The handle is closed whether or not the steps succeeded.
    Close();
    return ok;
}

CStagingFolder::~CStagingFolder() { Remove(); }

// The folder is created, then opened without following links and without delete sharing. That open
// handle is what keeps RemoveStaleTemporaries from taking it. If the open fails, another name is
// tried, up to 100 times.
bool CStagingFolder::Create(const CFolder& parent, std::string& error) {
    Remove();
    m_pParent = &parent;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = NewTemporaryName();
        const std::wstring path = Child(parent.m_path, name);
        if (!CreateDirectoryW(path.c_str(), nullptr)) {
            // Only a name collision tries again; any other failure ends the loop and is reported.
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
            break;
        }
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD e = 0;
        if (OpenChildFolder(parent.m_path, name, h, e) != ChildState::Folder) continue;
        m_folder.Reset();
        m_folder.m_handle = h;
        m_folder.m_path = path;
        m_strName = std::move(name);
        m_nFiles = 0;
        return true;
    }
    error = "cannot create a folder" + WinErrorReason(GetLastError());
    return false;
}

CStagedFile CStagingFolder::CreateFile(std::string& name, std::string& error) {
    name = std::to_string(m_nFiles++);
    CStagedFile file;
    // Share mode 0 keeps the staged file to this handle alone, and CREATE_NEW refuses any existing
    // name.
    file.m_handle = ::CreateFileW(Child(m_folder.m_path, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file.Valid()) error = "cannot create a file" + WinErrorReason(GetLastError());
    return file;
}

void CStagingFolder::RemoveFile(const std::string& name) noexcept { DeleteFileW(Child(m_folder.m_path, name).c_str()); }

bool CStagingFolder::Place(const std::string& staged, const CFolder& folder, const std::string& name, uint32_t,
                           const StoredTime&, bool replace, std::string& error) {
    // Across volumes (a mounted folder inside the target) it is copied; the
    // time and contents go along either way.
    const DWORD flags = MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : 0);
    if (MoveFileExW(Child(m_folder.m_path, staged).c_str(), Child(folder.m_path, name).c_str(), flags)) return true;
    error = MoveProblem(GetLastError());
    return false;
}

void CStagingFolder::Remove() noexcept {
    if (!m_folder.Valid()) return;
    // The path is copied before the handle is closed, so the removal has it.
    const std::wstring path = m_folder.m_path;
    m_folder.Reset();
    RemoveStagingFolderAt(path);
    m_strName.clear();
}

COutputFile::~COutputFile() { Discard(); }

// CREATE_NEW fails with ERROR_FILE_EXISTS on a name collision, which tries another name, up to 100
// times; any other failure ends the loop.
bool COutputFile::Create(const CFolder& folder, std::string& error) {
    Discard();
    m_pFolder = &folder;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = NewTemporaryName();
        // Not shared while it is written: that is its lock.
        HANDLE h = CreateFileW(Child(folder.m_path, temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            break;
        }
        m_handle = h;
        m_strTempName = temporary;
        m_nError = 0;
        return true;
    }
    error = "cannot create a file" + WinErrorReason(GetLastError());
    return false;
}

bool COutputFile::Write(const uint8_t* data, std::size_t size) {
    while (size > 0) {
        // Chunks are capped at 1 GiB because WriteFile takes a DWORD length.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
        DWORD written = 0;
        if (!WriteFile(m_handle, data, chunk, &written, nullptr) || written == 0) {
            m_nError = ErrnoFromWinError(GetLastError());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// The handle is open without sharing, so it must be closed before MoveFileExW can rename the file.
// On any failure the temporary is deleted.
bool COutputFile::Commit(const std::string& name, uint32_t, bool replace, std::string& error) {
    if (m_handle == INVALID_HANDLE_VALUE) return false;
    // Replacing a file the user had must never leave an empty one after a
    // crash, so its new data reaches the disk before the move.
    bool ok = !replace || FlushFileBuffers(m_handle);
    // `saved` keeps the code of the first failure so that later calls cannot overwrite it.
    DWORD saved = ok ? 0 : GetLastError();
    if (!CloseHandle(m_handle) && ok) {
        ok = false;
        saved = GetLastError();
    }
    m_handle = INVALID_HANDLE_VALUE;
    const std::wstring from = Child(m_pFolder->m_path, m_strTempName);
    if (ok && !MoveFileExW(from.c_str(), Child(m_pFolder->m_path, name).c_str(),
                           replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        ok = false;
        saved = GetLastError();
    }
    if (!ok) {
        DeleteFileW(from.c_str());
        error = MoveProblem(saved);
    }
    // With the name cleared, a later Discard deletes nothing.
    m_strTempName.clear();
    return ok;
}

void COutputFile::Discard() noexcept {
    // The handle is closed first: a file open without sharing cannot be deleted until its handle
    // is closed.
    if (m_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
    if (!m_strTempName.empty()) {
        DeleteFileW(Child(m_pFolder->m_path, m_strTempName).c_str());
        m_strTempName.clear();
    }
}

}  // namespace lockvane
