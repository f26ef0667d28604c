// The encrypting end of a record: the data stream goes in as it is read (or
// as the compressor produces it), is encrypted in large pieces and appended
// to the record. A short stream may instead be held in memory, to be
// encrypted later beside other records' streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/ArchiveOutput.h"
#include "archive/Progress.h"
#include "cipher/Cipher.h"
#include "platform/ComponentRegistry.h"

namespace lockvane {

// Read and encrypt in pieces of this size: a multiple of the cipher block,
// so the output is the same as encrypting the whole stream at once; large
// enough that the per-piece system calls cost nothing next to the cipher.
inline constexpr std::size_t kPieceSize = 256 * 1024;

// The piece buffers of this thread, kept from record to record: a small
// file must not pay for allocating, zeroing and wiping whole pieces.
struct PieceBuffers {
    std::vector<uint8_t> read = std::vector<uint8_t>(kPieceSize);
    std::vector<uint8_t> plain = std::vector<uint8_t>(kPieceSize);
    std::vector<uint8_t> cipher = std::vector<uint8_t>(kPieceSize);
};
PieceBuffers& ThreadPieceBuffers();

// A data stream kept in memory, so that several short streams can be
// encrypted side by side (one chain alone leaves most of the CPU idle). At
// most `limit` bytes are held; the plaintext is wiped when let go.
class CHeldData {
public:
    explicit CHeldData(std::size_t limit) noexcept : m_nLimit(limit) {}
    ~CHeldData() { Drop(); }
    CHeldData(const CHeldData&) = delete;
    CHeldData& operator=(const CHeldData&) = delete;

    // Keeps the bytes if they fit; false (and nothing kept) when they do not.
    [[nodiscard]] bool Hold(const uint8_t* data, std::size_t size);
    // The held bytes, with room for the zero-padded last block: they are
    // encrypted in place.
    uint8_t* Data() noexcept { return m_pData.get(); }
    std::size_t Size() const noexcept { return m_nSize; }
    void Drop() noexcept;

private:
    std::size_t m_nLimit;
    std::unique_ptr<uint8_t[]> m_pData;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
};

class CEncryptingSink : public CByteSink {
public:
    // With `held`, the stream is kept there for as long as it fits. With
    // `cancel`, a stop request refuses the next piece.
    CEncryptingSink(const CipherKey& key, CRecordOutput& out, CHeldData* held, CCancelCheck* cancel = nullptr);
    ~CEncryptingSink() override;  // wipes what held plaintext
    CEncryptingSink(const CEncryptingSink&) = delete;
    CEncryptingSink& operator=(const CEncryptingSink&) = delete;

    bool Write(const uint8_t* data, std::size_t size) override;
    // Encrypts what is left, zero-padded to a whole block; a held stream
    // stays held.
    [[nodiscard]] bool Finish();

    // The whole stream is in the held data, not yet encrypted.
    bool Holding() const noexcept { return m_pHeld != nullptr; }
    int64_t Total() const noexcept { return m_nTotal; }
    bool TooLarge() const noexcept { return m_bTooLarge; }
    bool Cancelled() const noexcept { return m_bCancelled; }
    bool WriteFailed() const noexcept { return m_bWriteFailed; }
    int WriteError() const noexcept { return m_nWriteError; }

private:
    bool Stream(const uint8_t* data, std::size_t size);
    bool EncryptPiece(const uint8_t* data, std::size_t size);

    const CipherKey& m_key;
    CRecordOutput& m_out;
    CHeldData* m_pHeld;
    CCancelCheck* m_pCancel;
    uint8_t m_iv[8];
    std::vector<uint8_t>& m_in;
    std::vector<uint8_t>& m_cipher;
    std::size_t m_nFill = 0;
    std::size_t m_nHigh = 0;
    int64_t m_nTotal = 0;
    bool m_bTooLarge = false;
    bool m_bCancelled = false;
    bool m_bWriteFailed = false;
    int m_nWriteError = 0;
};

}  // namespace lockvane
