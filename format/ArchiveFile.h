// A read-only regular file behind the positional-read interface, on POSIX:
// one descriptor, positional reads that never move a shared offset, so the
// stub's reading thread and its writer can use the same file.
#pragma once

#include <string>

#include "format/PositionalReader.h"
#include "platform/FileUtil.h"

namespace lockvane {

class CArchiveFile final : public CPositionalReader {
public:
    CArchiveFile() = default;

    // Opens `path` for reading; false (errno set, EINVAL for anything but a
    // regular file) when it can't. With `noFollow` a symbolic link is refused
    // (ELOOP). The open never waits on a FIFO or a device.
    [[nodiscard]] bool Open(const std::string& path, bool noFollow = false);
    // Takes over an open descriptor (same checks as Open).
    [[nodiscard]] bool Adopt(CFd fd);
    bool ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept override;
    uint64_t Size() const noexcept override { return m_nSize; }
    int Descriptor() const noexcept { return m_fd.Get(); }

private:
    CFd m_fd;
    uint64_t m_nSize = 0;
};

}  // namespace lockvane
