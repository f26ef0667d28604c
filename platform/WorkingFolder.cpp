// The per-run private working folder.
#include "platform/WorkingFolder.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

#include "platform/Io.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

constexpr const char* kFolderPrefix = "lockvane-run.";

// Removes the working folders under `base` that no running program holds.
void RemoveStaleFolders(const std::string& base) {
    const CFd baseLock = LockFolder(base, true);
    if (!baseLock.Valid() && errno == EWOULDBLOCK) return;
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.rfind(kFolderPrefix, 0) != 0) continue;
        const std::string path = JoinPath(base, name);
        CFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // Only our own folders: a folder of another user is not ours to clear.
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : stale) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

}  // namespace

std::string TemporaryFolderBase() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? tmp : "/tmp";
}

CWorkingFolder::~CWorkingFolder() { Remove(); }

bool CWorkingFolder::Create() {
    Remove();
    const std::string base = TemporaryFolderBase();
    RemoveStaleFolders(base);
    std::string pattern = JoinPath(base, std::string(kFolderPrefix) + "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Made and locked under a shared lock on the base, so that another
    // run's clearing of leftovers cannot take it in between.
    const CFd baseLock = LockFolder(base, false);
    if (!io::Mkdtemp(name.data())) return false;
    m_strPath = name.data();
    // Held while the run lives, so that a later run can tell this folder
    // from one a killed run left behind. Shared, as is the lock taken on a
    // folder while a temporary is made in it (the run makes some here).
    m_lock = CFd(::open(m_strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_lock.Valid() || ::flock(m_lock.Get(), LOCK_SH | LOCK_NB) != 0) {
        Remove();
        return false;
    }
    return true;
}

void CWorkingFolder::Remove() noexcept {
    if (m_strPath.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
    m_strPath.clear();
    m_lock.Reset();
}

}  // namespace lockvane
