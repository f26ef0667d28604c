// The per-run private working folder.
#include "platform/WorkingFolder.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace lockvane {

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
    return true;
}

void CWorkingFolder::Remove() noexcept {
    if (m_strPath.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
    m_strPath.clear();
}

}  // namespace lockvane
