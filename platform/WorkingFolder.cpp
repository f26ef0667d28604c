// The per-run private working folder.
#include "platform/WorkingFolder.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace lockvane {
namespace {
std::string& CurrentFolder() {
    static std::string s;
    return s;
}
}  // namespace

CWorkingFolder::~CWorkingFolder() { Remove(); }

bool CWorkingFolder::Create() {
    Remove();
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    if (base.back() != '/') base += '/';
    std::string pattern = base + "lockvane-run.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) return false;
    m_strPath = name.data();
    SetCurrentWorkingFolder(m_strPath);
    return true;
}

void CWorkingFolder::Remove() noexcept {
    if (m_strPath.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
    if (CurrentFolder() == m_strPath) CurrentFolder().clear();
    m_strPath.clear();
}

const std::string& CurrentWorkingFolder() noexcept { return CurrentFolder(); }
void SetCurrentWorkingFolder(const std::string& path) { CurrentFolder() = path; }

bool IsWorkingFolder(const std::string& path) noexcept {
    const std::string& wf = CurrentFolder();
    if (wf.empty()) return false;
    struct stat a {}, b {};
    if (::stat(path.c_str(), &a) != 0 || ::stat(wf.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace lockvane
