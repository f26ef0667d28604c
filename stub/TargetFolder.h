// The extraction folder and everything written into it. The rest of the
// stub (planning, decrypting, the order of the steps) is the same on every
// system; what a folder is and how a file is made, renamed and given its
// time differs, so it lives here, once for POSIX (TargetFolderPosix.cpp)
// and once for Windows (TargetFolderWin32.cpp).
//
// On POSIX every folder below the target is reached through directory
// descriptors, opened with openat(O_NOFOLLOW | O_DIRECTORY) from its parent,
// so a symbolic link already lying in the target (or planted while we run)
// can never lead a write outside it. On Windows every folder on the way is
// opened without following reparse points and refused when it is one, and
// it stays open without delete sharing, so it cannot be swapped meanwhile.
//
// Files are written under a temporary name in their own folder and renamed
// into place when complete. The temporary names have one recognisable form,
// and each is locked while it is written, so a later run can tell the
// leftovers of a killed run (unlocked) from files another run is writing
// now (locked).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stub/ExtractPlan.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lockvane {

// Whether this system's stub makes symbolic links (format 2). Where it does
// not, links are skipped and named.
#ifdef _WIN32
inline constexpr bool kStubMakesLinks = false;
#else
inline constexpr bool kStubMakesLinks = true;
#endif

// A time as an archive stores it.
struct StoredTime {
    int64_t nSeconds = 0;  // since 1970
    uint32_t nNanoseconds = 0;
};

// One open folder under (or being) the target; closes itself.
class CFolder {
public:
    CFolder() = default;
    ~CFolder() { Reset(); }
    CFolder(CFolder&& other) noexcept { *this = std::move(other); }
    CFolder& operator=(CFolder&& other) noexcept;
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;
    bool Valid() const noexcept;
    void Reset() noexcept;

#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::wstring m_path;  // "\\?\" full path, no trailing '\'
    // The folders between the target and this one, held open without
    // delete sharing, so none of them can be swapped for a link meanwhile.
    std::vector<HANDLE> m_above;
#else
    int m_nFd = -1;
#endif
};

class CTargetFolder {
public:
    // Opens the target if it is there. `exists` false (and true returned)
    // when it is not; false with `error` when it is not a usable folder.
    [[nodiscard]] bool OpenExisting(const std::string& path, bool& exists, std::string& error);
    // Opens the target, creating it and any missing parents (as mkdir -p).
    [[nodiscard]] bool OpenOrCreate(const std::string& path, std::string& error);
    // Removes again the folders OpenOrCreate made, as far as they are still
    // empty: a run that put nothing in place leaves nothing behind.
    void RemoveCreatedIfEmpty() noexcept;
    bool IsOpen() const noexcept { return m_folder.Valid(); }

    // Checks, without changing anything, that `file` can be written: every
    // existing folder on its way is a real folder (not a link, not a file),
    // nothing but a file stands where it goes, and an existing file there
    // only with `overwrite`. Appends a line per problem to `problems`.
    void CheckPlannedFile(const std::vector<std::string>& folders, const std::string& fileName, bool overwrite,
                          std::vector<std::string>& problems) const;

    // The same for a folder the archive lists: every existing part of
    // `folders` (its own name last) must be a real folder.
    void CheckPlannedFolder(const std::vector<std::string>& folders, std::vector<std::string>& problems) const;

    // Opens the folder reached by `folders`, creating missing ones. Invalid
    // with `error` set on failure.
    CFolder OpenFolder(const std::vector<std::string>& folders, std::string& error) const;
    const CFolder& Folder() const noexcept { return m_folder; }

    // The target path followed by `parts`, for messages.
    std::string Shown(const std::vector<std::string>& parts, std::size_t count) const;

private:
    CFolder m_folder;
    std::string m_strPath;
    std::vector<std::string> m_created;  // by OpenOrCreate, outermost first
};

// True for the temporary names COutputFile and CStagingFolder make.
bool IsUnsealingTemporaryName(std::string_view name) noexcept;
// The temporary name made from 64 random bits.
std::string UnsealingTemporaryName(uint64_t random);

// Removes the temporary files and staging folders in `folder` that no
// running unsealer holds (left by a killed run); returns their names.
std::vector<std::string> RemoveStaleTemporaries(const CFolder& folder);

// Makes a symbolic link `name` in `folder` saying `target`, with `time` as
// its own time where the system has one. An existing name makes it fail
// unless `replace`, when the link is made under a temporary name and
// renamed over it. Only where kStubMakesLinks.
[[nodiscard]] bool CreateLinkAt(const CFolder& folder, const std::string& name, const std::string& target,
                                bool replace, const StoredTime& time, std::string& error);

// Sets a folder's permission bits (where the system has them) and its time.
[[nodiscard]] bool SetFolderModeAndTime(const CFolder& folder, uint32_t mode, const StoredTime& time,
                                        std::string& error);

// A file in a staging folder, written at offsets (runs of zeros may be left
// as holes) and finished with its length, mode and time.
class CStagedFile {
public:
    CStagedFile() = default;
    ~CStagedFile() { Close(); }
    CStagedFile(CStagedFile&& other) noexcept { *this = std::move(other); }
    CStagedFile& operator=(CStagedFile&& other) noexcept;
    CStagedFile(const CStagedFile&) = delete;
    CStagedFile& operator=(const CStagedFile&) = delete;
    bool Valid() const noexcept;
    // False with `error` (an errno value) set when the write fails.
    [[nodiscard]] bool WriteAt(const uint8_t* data, std::size_t size, uint64_t offset, int& error) noexcept;
    // Sets the length, mode and time, syncs when `sync`, and closes.
    [[nodiscard]] bool Finish(uint64_t size, uint32_t mode, const StoredTime& time, bool sync, std::string& error);
    void Close() noexcept;

#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_nFd = -1;
#endif
};

// A private folder inside the target where a whole run's files wait until
// every one of them has been checked; it has a temporary name and is locked
// for the run, so a later run takes it for a leftover only when the run that
// made it is gone. Destroyed, it removes itself and whatever is still in it.
class CStagingFolder {
public:
    CStagingFolder() = default;
    ~CStagingFolder();
    CStagingFolder(const CStagingFolder&) = delete;
    CStagingFolder& operator=(const CStagingFolder&) = delete;

    [[nodiscard]] bool Create(const CFolder& parent, std::string& error);
    // A new empty file in the folder (mode 0600), its name in `name`.
    CStagedFile CreateFile(std::string& name, std::string& error);
    // Removes one of its files again.
    void RemoveFile(const std::string& name) noexcept;
    // Moves the finished file `staged` to `name` in `folder` (copied when
    // they lie on different file systems), keeping its mode and time;
    // without `replace` an existing file of that name makes it fail.
    [[nodiscard]] bool Place(const std::string& staged, const CFolder& folder, const std::string& name,
                             uint32_t mode, const StoredTime& time, bool replace, std::string& error);
    void Remove() noexcept;

private:
    const CFolder* m_pParent = nullptr;
    CFolder m_folder;
    std::string m_strName;
    uint64_t m_nFiles = 0;
};

// One output file: a temporary name in its folder, renamed over `name` by
// Commit(); destroyed uncommitted, it removes itself.
class COutputFile {
public:
    COutputFile() = default;
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    [[nodiscard]] bool Create(const CFolder& folder, std::string& error);
    [[nodiscard]] bool Write(const uint8_t* data, std::size_t size);
    int Error() const noexcept { return m_nError; }  // an errno value
    // Syncs, sets `mode`, and renames into place; without `replace` an
    // existing file of that name makes it fail.
    [[nodiscard]] bool Commit(const std::string& name, uint32_t mode, bool replace, std::string& error);
    void Discard() noexcept;

private:
    const CFolder* m_pFolder = nullptr;
    int m_nError = 0;
    std::string m_strTempName;
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_nFd = -1;
#endif
};

}  // namespace lockvane
