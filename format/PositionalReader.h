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

// Reads the 2-, 4- and 8-byte fields of a program's headers in the file's
// byte order; once a read falls short every later field is 0 and bOk stays
// false, so a walk checks once at the end.
struct CFieldReader {
    const CPositionalReader& file;
    bool bBigEndian = false;
    bool bOk = true;

    uint64_t Field(uint64_t offset, std::size_t size) {
        uint8_t b[8] = {};
        if (!bOk || size > sizeof b || !file.ReadAt(offset, b, size)) {
            bOk = false;
            return 0;
        }
        uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i) v = (v << 8) | b[bBigEndian ? i : size - 1 - i];
        return v;
    }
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
