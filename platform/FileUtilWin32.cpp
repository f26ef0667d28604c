// The few file helpers the recipient's programs use, on Windows.
#include <io.h>

#include "platform/FileUtil.h"

namespace lockvane {

void CFd::Reset(int fd) noexcept {
    if (m_nFd >= 0) _close(m_nFd);
    m_nFd = fd;
}

}  // namespace lockvane
