// The one way the format code reads a file: exact reads at an offset, and
// the file's size. Nothing here names a system call, so the reader, the
// piece table and the ELF walk build wherever a stub is built; each system
// supplies its own file behind this interface (ArchiveFile.h on POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lockvane {

class CPositionalReader {
public:
    virtual ~CPositionalReader() = default;
    // Reads exactly `size` bytes at `offset`; false on a short read or error
    // (errno set where the system has one).
    [[nodiscard]] virtual bool ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept = 0;
    virtual uint64_t Size() const noexcept = 0;

    // True when [offset, offset + size) lies inside the file.
    bool Holds(uint64_t offset, uint64_t size) const noexcept { return offset <= Size() && size <= Size() - offset; }
};

// Bytes in memory, for fuzzing and tests.
class CMemoryReader final : public CPositionalReader {
public:
    CMemoryReader(const uint8_t* data, std::size_t size) noexcept : m_pData(data), m_nSize(size) {}
    bool ReadAt(uint64_t offset, void* buffer, std::size_t size) const noexcept override {
        if (!Holds(offset, size)) return false;
        if (size) std::memcpy(buffer, m_pData + offset, size);
        return true;
    }
    uint64_t Size() const noexcept override { return m_nSize; }

private:
    const uint8_t* m_pData;
    std::size_t m_nSize;
};

}  // namespace lockvane
