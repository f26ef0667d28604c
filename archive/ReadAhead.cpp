// The read-ahead thread of a large stored file.
#include "archive/ReadAhead.h"

#include <algorithm>
#include <system_error>

#include "cipher/Cipher.h"
#include "platform/FileUtil.h"
#include "platform/ThreadStart.h"

namespace lockvane {

CReadAhead::CReadAhead(int fd, int64_t limit, std::size_t pieceSize)
    : m_nFd(fd), m_nLimit(limit), m_nPieceSize(pieceSize) {
    // Each of the four pieces gets its whole buffer here, so the reading thread never allocates
    // while it runs.
    for (Piece& p : m_pieces) p.data.reset(new uint8_t[pieceSize]);
}

std::unique_ptr<CReadAhead> CReadAhead::Start(int fd, int64_t limit, std::size_t pieceSize) {
    std::unique_ptr<CReadAhead> reader(new CReadAhead(fd, limit, pieceSize));
    CReadAhead* self = reader.get();
    // The thread holds only a raw pointer; that is sound because the destructor joins it before
    // any member goes. If the thread fails to start, the object is destroyed with an unjoinable
    // thread.
    if (!StartThread(reader->m_thread, [self] { self->Read(); })) return nullptr;
    return reader;
}

CReadAhead::~CReadAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    // Only the first `high` bytes are wiped: the most plaintext any read ever put into that piece.
    for (Piece& p : m_pieces) SecureWipe(p.data.get(), p.high);
}

ssize_t CReadAhead::Next(const uint8_t*& data) {
    std::unique_lock lock(m_mutex);
    // The piece handed out by the previous call is given back only now, which keeps its `data`
    // valid until this call. Freeing it wakes a reader waiting for room.
    if (m_bHolding) {
        m_bHolding = false;
        --m_nFilled;
        m_nTake = (m_nTake + 1) % kPieces;
        m_cv.notify_all();
    }
    // No stop check is needed: the reader always publishes a last piece (0, -1 or the one past the
    // limit) before it returns.
    m_cv.wait(lock, [&] { return m_nFilled > 0; });
    m_bHolding = true;
    data = m_pieces[m_nTake].data.get();
    return m_pieces[m_nTake].size;
}

void CReadAhead::Read() {
    int64_t total = 0;
    for (std::size_t i = 0;; i = (i + 1) % kPieces) {
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_bStop || m_nFilled < kPieces; });
            if (m_bStop) return;
        }
        Piece& p = m_pieces[i];
        const ssize_t n = ReadFd(m_nFd, p.data.get(), m_nPieceSize);
        p.size = n;
        if (n > 0) p.high = std::max(p.high, std::size_t(n));
        {
            std::lock_guard lock(m_mutex);
            ++m_nFilled;
        }
        m_cv.notify_all();
        if (n <= 0) return;
        total += n;
        // With limit 100 and 64-byte pieces: 64 goes on, 128 exceeds 100 and ends the thread.
        if (total > m_nLimit) return;
    }
}

}  // namespace lockvane
