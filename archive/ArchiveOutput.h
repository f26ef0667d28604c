// The working archive as the records go into it: opened once for the run,
// appended to at its end, a failed record cut back off, and the disk writes
// started as it grows so the sync before it is put in place has little left
// to wait for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/FileUtil.h"

namespace lockvane {

// Where one record's bytes go while it is built: appended in order, with a
// 4-byte field patched afterwards (padCount precedes the data but is known
// only once a compressed stream has ended). Offsets count from the record's
// first byte; patches only ever touch its head.
class CRecordOutput {
public:
    virtual ~CRecordOutput() = default;
    [[nodiscard]] virtual bool Append(const uint8_t* data, std::size_t size) = 0;
    [[nodiscard]] virtual bool Patch(uint64_t offset, const uint8_t* data, std::size_t size) = 0;
};

class CArchiveOutput : public CRecordOutput {
public:
    CArchiveOutput() = default;
    CArchiveOutput(const CArchiveOutput&) = delete;
    CArchiveOutput& operator=(const CArchiveOutput&) = delete;

    // Opens the archive for writing at its end. False with errno set.
    [[nodiscard]] bool Open(const std::string& path);
    int Fd() const noexcept { return m_fd.Get(); }
    // Where the next record starts (the archive's end).
    off_t End() const noexcept { return m_nEnd; }

    // A record starts at the current end; Append and Patch work on it.
    void BeginRecord() noexcept { m_nRecordStart = m_nEnd; }
    bool Append(const uint8_t* data, std::size_t size) override;
    bool Patch(uint64_t offset, const uint8_t* data, std::size_t size) override;
    // Bytes written at the end by someone else (a record streamed or copied
    // through Fd()): the end moves on by `size`.
    void Appended(uint64_t size);
    // Drops everything from `start` on; false with errno set when the file
    // could not be cut (it then holds a partial record).
    [[nodiscard]] bool CutBack(off_t start);
    // Appends the trailer; a failed write is cut back off.
    [[nodiscard]] bool AppendTrailer(uint32_t recordCount, bool compress);

private:
    void StartWriteBack();

    CFd m_fd;
    off_t m_nEnd = 0;
    off_t m_nRecordStart = 0;
    off_t m_nWriteBackFrom = 0;
};

// The message for an archive that cannot take a record's bytes.
std::string ArchiveWriteFailureText(int error, const std::string& sourcePath);

}  // namespace lockvane
