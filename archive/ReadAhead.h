// Reads a large file a few pieces ahead on a thread of its own. One file's
// encryption is a single CBC chain, bound by the latency of its rounds, so
// every pause the encrypting thread makes to copy a piece out of the page
// cache is time the run never wins back; the reading thread mostly finds a
// core that is idle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace lockvane {

class CReadAhead {
public:
    // Starts reading `fd` in pieces of `pieceSize`. Reading stops at the end
    // of the file, on an error, or once more than `limit` bytes have come
    // (the file grew: the caller stops there too). Null when no thread can
    // be started; the caller then reads on its own thread.
    static std::unique_ptr<CReadAhead> Start(int fd, int64_t limit, std::size_t pieceSize);
    ~CReadAhead();
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    // The next piece in file order: its size, 0 at the end of the file, -1
    // on a read error. `data` stays valid until the next call. Not called
    // again after 0, -1 or more than `limit` bytes in all.
    ssize_t Next(const uint8_t*& data);

private:
    CReadAhead(int fd, int64_t limit, std::size_t pieceSize);
    void Read();

    static constexpr std::size_t kPieces = 4;
    struct Piece {
        std::unique_ptr<uint8_t[]> data;
        ssize_t size = 0;
        std::size_t high = 0;  // how much of `data` held plaintext
    };

    int m_nFd;
    int64_t m_nLimit;
    std::size_t m_nPieceSize;
    Piece m_pieces[kPieces];
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_nFilled = 0;  // pieces read and not yet given back
    std::size_t m_nTake = 0;    // the piece Next gives out next
    bool m_bHolding = false;    // the caller holds the piece at m_nTake
    bool m_bStop = false;
    std::thread m_thread;
};

}  // namespace lockvane
