// Record data: padding check, decryption, and the zstd frame check.
#include "stub/RecordData.h"

#include <algorithm>
#include <cstring>
#include <zstd.h>

namespace lockvane {
namespace {

// The frame header bytes we look at: the magic number, then the frame
// header descriptor whose bit 2 says a content checksum follows the data.
constexpr std::size_t kFrameHeadSize = 5;
constexpr uint8_t kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr uint8_t kChecksumFlag = 0x04;

}  // namespace

// The output buffer has the size zstd gives for streaming output and is allocated once per
// decoder. A null context from ZSTD_createDCtx does not fail here; it is reported as "out of
// memory" on the first Feed.
CFrameDecoder::CFrameDecoder(OutputSink output) : m_output(std::move(output)) {
    m_pContext = ZSTD_createDCtx();
    m_nOutSize = ZSTD_DStreamOutSize();
    m_pOut = new uint8_t[m_nOutSize];
}

// The buffer held decompressed file bytes, so it is wiped before it is freed.
CFrameDecoder::~CFrameDecoder() {
    if (m_pOut) {
        SecureWipe(m_pOut, m_nOutSize);
        delete[] m_pOut;
    }
    ZSTD_freeDCtx(m_pContext);
}

// Only the zstd session is reset, so the context and the output buffer are reused. The flags and
// the problem text return to their start, so the next frame's header is gathered and checked
// again.
void CFrameDecoder::Restart() {
    if (m_pContext) ZSTD_DCtx_reset(m_pContext, ZSTD_reset_session_only);
    m_strHeader.clear();
    m_bHeaderChecked = false;
    m_bFrameDone = false;
    m_bOutputFailed = false;
    m_strProblem.clear();
}

// Keeps only the first problem, so a later failure cannot replace the message about the earliest
// damage. It always returns false, so callers can return its result directly.
bool CFrameDecoder::Damaged(std::string text) {
    if (m_strProblem.empty()) m_strProblem = std::move(text);
    return false;
}

// After a recorded problem or output failure, every later call refuses at once. Header bytes are
// gathered across calls. For example, with pieces of 3 and 10 bytes, the first call stores 3 bytes
// and returns true. The second call takes 2 more, checks the header, then decodes those 5 bytes
// and the remaining 8.
bool CFrameDecoder::Feed(const uint8_t* data, std::size_t size) {
    if (!m_strProblem.empty() || m_bOutputFailed) return false;
    if (!m_pContext) return Damaged("out of memory");
    if (!m_bHeaderChecked) {
        std::size_t take = std::min(size, kFrameHeadSize - m_strHeader.size());
        m_strHeader.append(reinterpret_cast<const char*>(data), take);
        data += take;
        size -= take;
        if (m_strHeader.size() < kFrameHeadSize) return true;
        const auto* head = reinterpret_cast<const uint8_t*>(m_strHeader.data());
        if (std::memcmp(head, kFrameMagic, 4) != 0) return Damaged("its compressed data does not start a zstd frame");
        // Without the checksum, damage inside the frame could pass unseen.
        if (!(head[4] & kChecksumFlag)) return Damaged("its compressed data carries no checksum");
        m_bHeaderChecked = true;
        // The gathered header bytes were taken out of the callers' pieces, so they must reach zstd
        // first, before the rest of this piece.
        if (!Decode(head, kFrameHeadSize)) return false;
    }
    return Decode(data, size);
}

// Keeps calling zstd while input remains, or while the last call filled the output buffer
// completely. A full buffer means output may still be pending, so zstd is called again even with
// no input left.
bool CFrameDecoder::Decode(const uint8_t* data, std::size_t size) {
    ZSTD_inBuffer in{data, size, 0};
    bool outputFull = false;
    while (in.pos < in.size || outputFull) {
        // Anything still to feed after zstd reported the frame's end is treated as trailing data,
        // so a record must hold exactly one frame.
        if (m_bFrameDone) return Damaged("more data follows the end of its compressed frame");
        ZSTD_outBuffer out{m_pOut, m_nOutSize, 0};
        std::size_t result = ZSTD_decompressStream(m_pContext, &out, &in);
        if (ZSTD_isError(result)) return Damaged(std::string("its compressed data is damaged (") +
                                                 ZSTD_getErrorName(result) + ")");
        if (out.pos > 0 && !m_output(m_pOut, out.pos)) {
            m_bOutputFailed = true;
            return false;
        }
        outputFull = out.pos == out.size;
        // A return of 0 means the frame is complete and flushed, so no extra call is needed for
        // pending output.
        if (result == 0) {
            m_bFrameDone = true;
            outputFull = false;
        }
    }
    return true;
}

// Drains with empty input. It stops when zstd reports the frame done, or when an output buffer
// comes back less than full, meaning nothing more can come without input. That second case leaves
// m_bFrameDone false and is reported as a truncated frame.
bool CFrameDecoder::Finish() {
    if (!m_strProblem.empty() || m_bOutputFailed) return false;
    if (!m_bHeaderChecked) return Damaged("its compressed data is too short to be a zstd frame");
    // Output the decoder may still hold once all input is in.
    if (!m_bFrameDone) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            ZSTD_outBuffer out{m_pOut, m_nOutSize, 0};
            std::size_t result = ZSTD_decompressStream(m_pContext, &out, &in);
            if (ZSTD_isError(result))
                return Damaged(std::string("its compressed data is damaged (") + ZSTD_getErrorName(result) + ")");
            if (out.pos > 0 && !m_output(m_pOut, out.pos)) {
                m_bOutputFailed = true;
                return false;
            }
            if (result == 0) {
                m_bFrameDone = true;
                break;
            }
            if (out.pos < out.size) break;
        }
    }
    if (!m_bFrameDone) return Damaged("its compressed data ends before its frame does");
    return true;
}

// DecryptEntry drives the sink one piece at a time. Stored data goes straight to `output`;
// compressed data goes through the decoder. `done` counts archive data bytes, not bytes written
// out.
DataStatus ReadEntryData(const CPositionalReader& file, const ArchiveEntry& entry, uint32_t storageMode,
                         const CipherKey& key, const OutputSink& output, const DataProgress& progress,
                         const StopFlag* stop, std::string& problem) {
    const bool compressed = storageMode == kStorageCompressed;
    CFrameDecoder decoder(output);
    bool outputFailed = false;
    uint64_t done = 0;
    DataSink sink = [&](const uint8_t* data, std::size_t size) {
        // A false return from the sink stops DecryptEntry. The reason is recovered afterwards from
        // the stop flag, outputFailed or the decoder.
        if (stop && *stop) return false;
        if (compressed) {
            if (!decoder.Feed(data, size)) return false;
        } else if (!output(data, size)) {
            outputFailed = true;
            return false;
        }
        done += size;
        if (progress) progress(done);
        return true;
    };
    ArchiveStatus status = DecryptEntry(file, entry, key, sink, problem);
    // The stop flag wins over every other outcome. After it come the read errors and the damage
    // that DecryptEntry itself found.
    if (stop && *stop) return DataStatus::Stopped;
    if (status == ArchiveStatus::IoError) return DataStatus::ReadFailed;
    if (status == ArchiveStatus::Damaged) return DataStatus::Damaged;
    // A failed Finish turns an Ok decryption into a non-Ok status, so it falls through to the
    // checks below. An output refusal becomes WriteFailed, and a decoder problem becomes Damaged
    // with its text.
    if (status == ArchiveStatus::Ok && compressed && !decoder.Finish()) status = ArchiveStatus::Cancelled;
    if (status == ArchiveStatus::Ok) return DataStatus::Ok;
    if (outputFailed || decoder.OutputFailed()) return DataStatus::WriteFailed;
    if (!decoder.Problem().empty()) {
        problem = decoder.Problem();
        return DataStatus::Damaged;
    }
    // A non-Ok status with no recorded reason gets this general message.
    problem = "its data cannot be read";
    return DataStatus::Damaged;
}

}  // namespace lockvane
