// The extraction folder, reached only through directory descriptors: every
// folder below it is opened with openat(O_NOFOLLOW | O_DIRECTORY) from its
// parent, so a symbolic link already lying in the target (or planted while
// we run) can never lead a write outside it. Files are written under a
// temporary name in their own folder and renamed into place when complete.
// The temporary names have one recognisable form, and each is locked while
// it is written, so a later run can tell the leftovers of a killed run
// (unlocked) from files another run is writing now (locked).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/FileUtil.h"
#include "stub/ExtractPlan.h"

namespace lockvane {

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
    bool IsOpen() const noexcept { return m_fd.Valid(); }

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
    CFd OpenFolder(const std::vector<std::string>& folders, std::string& error) const;
    int Fd() const noexcept { return m_fd.Get(); }

    // The target path followed by `parts`, for messages.
    std::string Shown(const std::vector<std::string>& parts, std::size_t count) const;

private:
    CFd m_fd;
    std::string m_strPath;
    std::vector<std::string> m_created;  // by OpenOrCreate, outermost first
};

// One output file: a temporary name in `dirFd`, renamed over `name` by
// Commit(); destroyed uncommitted, it removes itself.
// True for the temporary names COutputFile makes.
bool IsUnsealingTemporaryName(std::string_view name) noexcept;

// Removes the temporary files and staging folders in `dirFd` that no
// running unsealer holds (left by a killed run); returns their names.
std::vector<std::string> RemoveStaleTemporaries(int dirFd);

// Makes a symbolic link `name` in `dirFd` saying `target`. An existing
// name makes it fail (EEXIST) unless `replace`, when the link is made under
// a temporary name and renamed over it.
[[nodiscard]] bool CreateLinkAt(int dirFd, const std::string& name, const std::string& target, bool replace,
                                std::string& error);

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

    [[nodiscard]] bool Create(int parentFd, std::string& error);
    int Fd() const noexcept { return m_fd.Get(); }
    // A new empty file in the folder (mode 0600), its name in `name`.
    CFd CreateFile(std::string& name, std::string& error);
    void Remove() noexcept;

private:
    int m_nParentFd = -1;
    CFd m_fd;
    std::string m_strName;
    uint64_t m_nFiles = 0;
};

class COutputFile {
public:
    COutputFile() = default;
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    [[nodiscard]] bool Create(int dirFd, std::string& error);
    [[nodiscard]] bool Write(const uint8_t* data, std::size_t size);
    int Error() const noexcept { return m_nError; }
    // Syncs, sets `mode`, and renames into place; without `replace` an
    // existing file of that name makes it fail (EEXIST).
    [[nodiscard]] bool Commit(const std::string& name, mode_t mode, bool replace, std::string& error);
    void Discard() noexcept;

private:
    int m_nDirFd = -1;
    int m_nFd = -1;
    int m_nError = 0;
    std::string m_strTempName;
};

}  // namespace lockvane
