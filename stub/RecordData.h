// A record's data on its way out: decrypted by the archive reader, then
// (in compressed archives) unpacked from its zstd frame, which must carry a
// content checksum and end exactly where the data ends. Stored data has no
// checksum; the zero padding of its last block is the one thing to check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "format/ArchiveReader.h"
#include "platform/StopFlag.h"

struct ZSTD_DCtx_s;

namespace lockvane {

enum class DataStatus {
    Ok,
    Damaged,      // the data does not decode; `problem` says how
    ReadFailed,   // the archive could not be read
    WriteFailed,  // the output refused the data
    Stopped,      // the stop flag was raised
};

// Receives the file's own bytes; false means the output failed.
using OutputSink = std::function<bool(const uint8_t* data, std::size_t size)>;

// Called with the count of archive data bytes done so far, for progress.
using DataProgress = std::function<void(uint64_t done)>;

// Decrypts `entry` and hands the file's bytes to `output`. `stop` is read
// between pieces (a signal handler sets it).
[[nodiscard]] DataStatus ReadEntryData(const CPositionalReader& file, const ArchiveEntry& entry,
                                       uint32_t storageMode, const CipherKey& key, const OutputSink& output,
                                       const DataProgress& progress, const StopFlag* stop, std::string& problem);

// Unpacks one zstd frame fed in pieces. Exposed for the fuzz target.
class CFrameDecoder {
public:
    explicit CFrameDecoder(OutputSink output);
    ~CFrameDecoder();
    CFrameDecoder(const CFrameDecoder&) = delete;
    CFrameDecoder& operator=(const CFrameDecoder&) = delete;

    // False on damage (see Problem()) or when the output refuses.
    [[nodiscard]] bool Feed(const uint8_t* data, std::size_t size);
    // True when exactly one whole frame was fed.
    [[nodiscard]] bool Finish();
    // Ready for the next frame, keeping the decoder's memory.
    void Restart();
    bool OutputFailed() const noexcept { return m_bOutputFailed; }
    const std::string& Problem() const noexcept { return m_strProblem; }

private:
    bool Decode(const uint8_t* data, std::size_t size);
    bool Damaged(std::string text);

    OutputSink m_output;
    ::ZSTD_DCtx_s* m_pContext = nullptr;
    std::string m_strHeader;       // the first bytes, until the header can be checked
    bool m_bHeaderChecked = false;
    bool m_bFrameDone = false;
    bool m_bOutputFailed = false;
    std::string m_strProblem;
    uint8_t* m_pOut = nullptr;
    std::size_t m_nOutSize = 0;
};

}  // namespace lockvane
