// Encrypting a record's data stream as it comes, or holding it for later.
#include "archive/EncryptingSink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/ArchiveFormat.h"

namespace lockvane {

// One set of piece buffers per thread, built on first use and kept for the thread's life; sinks
// alive together on one thread share the same plain and cipher vectors.
PieceBuffers& ThreadPieceBuffers() {
    thread_local PieceBuffers t_buffers;
    return t_buffers;
}

bool CHeldData::Hold(const uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    // Compared as a difference so that m_nSize + size cannot overflow; with a limit of 100 and 90
    // held, 20 more bytes are refused and nothing is kept.
    if (size > m_nLimit - m_nSize) return false;
    const std::size_t need = m_nSize + size;
    // Room includes the zero-padded last block, since Data() is encrypted in place.
    const std::size_t room = std::size_t(CbcOutputSize(int64_t(need)));
    if (room > m_nCapacity) {
        // Grown by hand so that the old copy of the plaintext is wiped.
        std::size_t grown = std::max<std::size_t>(2 * m_nCapacity, 16 * 1024);
        // Doubles from at least 16 KiB but stops at the padded limit, and never below what is
        // needed now.
        grown = std::max(room, std::min(grown, std::size_t(CbcOutputSize(int64_t(m_nLimit)))));
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        if (m_nSize > 0) std::memcpy(bigger.get(), m_pData.get(), m_nSize);
        const std::size_t kept = m_nSize;
        // Drop wipes and frees the old copy and zeroes the size, so the size is restored
        // afterwards.
        Drop();
        m_pData = std::move(bigger);
        m_nCapacity = grown;
        m_nSize = kept;
    }
    std::memcpy(m_pData.get() + m_nSize, data, size);
    m_nSize = need;
    return true;
}

void CHeldData::Drop() noexcept {
    // Wipes only up to the padded size of what is held, never past the capacity.
    if (m_pData) SecureWipe(m_pData.get(), std::min(m_nCapacity, std::size_t(CbcOutputSize(int64_t(m_nSize)))));
    m_pData.reset();
    m_nSize = 0;
    m_nCapacity = 0;
}

CEncryptingSink::CEncryptingSink(const CipherKey& key, CRecordOutput& out, CHeldData* held, CCancelCheck* cancel)
    : m_key(key), m_out(out), m_pHeld(held), m_pCancel(cancel), m_in(ThreadPieceBuffers().plain), m_cipher(ThreadPieceBuffers().cipher) {
    std::memcpy(m_iv, kArchiveIv, sizeof m_iv);
}

// Only the part of the buffer that held plaintext is wiped.
CEncryptingSink::~CEncryptingSink() {
    SecureWipe(m_in.data(), m_nHigh);
    SecureWipe(m_iv, sizeof m_iv);
}

bool CEncryptingSink::Write(const uint8_t* data, std::size_t size) {
    // Checked on every write, so a stop request refuses the next piece.
    if (m_pCancel && m_pCancel->Requested()) {
        m_bCancelled = true;
        return false;
    }
    // Counted before the check, so the write that crosses kMaxDataLength is the one refused.
    m_nTotal += int64_t(size);
    if (m_nTotal > kMaxDataLength) {
        m_bTooLarge = true;
        return false;
    }
    if (m_pHeld) {
        if (m_pHeld->Hold(data, size)) return true;
        // Too long to hold: what is held is encrypted first, and the rest
        // as it comes.
        CHeldData* held = m_pHeld;
        // Cleared first so Holding() turns false; the held bytes are streamed before the new ones
        // to keep the order, and wiped whether or not that worked.
        m_pHeld = nullptr;
        const bool ok = Stream(held->Data(), held->Size());
        held->Drop();
        if (!ok) return false;
    }
    return Stream(data, size);
}

// A held stream stays untouched here; otherwise only a partly filled piece is left to encrypt.
bool CEncryptingSink::Finish() { return m_pHeld || m_nFill == 0 || EncryptPiece(m_in.data(), m_nFill); }

bool CEncryptingSink::Stream(const uint8_t* data, std::size_t size) {
    while (size > 0) {
        std::size_t room = m_in.size() - m_nFill;
        std::size_t take = size < room ? size : room;
        // With an empty buffer, a full piece is encrypted straight from the caller's memory: a 600
        // KiB write gives two direct pieces, then 88 KiB copied in.
        if (m_nFill == 0 && take == m_in.size()) {
            // A whole piece straight from the caller's buffer.
            if (!EncryptPiece(data, take)) return false;
        } else {
            std::memcpy(m_in.data() + m_nFill, data, take);
            m_nFill += take;
            // The high-water mark lets the destructor wipe only what ever held plaintext.
            if (m_nFill > m_nHigh) m_nHigh = m_nFill;
            if (m_nFill == m_in.size() && !EncryptPiece(m_in.data(), m_nFill)) return false;
            if (m_nFill == m_in.size()) m_nFill = 0;
        }
        data += take;
        size -= take;
    }
    return true;
}

bool CEncryptingSink::EncryptPiece(const uint8_t* data, std::size_t size) {
    CbcTransform(data, m_cipher.data(), int32_t(size), m_key, m_iv, true);
    // Only a buffered piece empties the buffer; a direct piece leaves it alone.
    if (data == m_in.data()) m_nFill = 0;
    if (m_out.Append(m_cipher.data(), std::size_t(CbcOutputSize(int64_t(size))))) return true;
    m_bWriteFailed = true;
    // Taken straight after the failed append, before anything else can change errno.
    m_nWriteError = errno;
    return false;
}

}  // namespace lockvane
