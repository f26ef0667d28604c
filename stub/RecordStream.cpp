// The read-ahead thread and the ring it fills.
#include "stub/RecordStream.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif
#include <system_error>


namespace lockvane {
namespace {

// Eight pieces in flight keep both threads busy; more only costs memory.
constexpr std::size_t kPiece = CRecordDecryptor::kPieceSize;
// Ring memory is fixed at kRingSize pieces of kPiece bytes, plus one kPiece ciphertext buffer,
// whatever the archive holds.
constexpr std::size_t kRingSize = 8;

}  // namespace

// The decoder's sink goes through m_pOutput, which Next sets before each record, so decoded bytes
// reach whichever output the current call passed.
CRecordStream::CRecordStream(const CPositionalReader& file, const ArchiveIndex& index,
                             std::vector<std::size_t> order, const CipherKey& key, const StopFlag* stop)
    : m_file(file),
      m_index(index),
      m_order(std::move(order)),
      m_key(key),
      m_pStop(stop),
      m_decoder([this](const uint8_t* data, std::size_t size) { return (*m_pOutput)(data, size); }) {
    m_ring.resize(kRingSize);
    for (auto& piece : m_ring) piece.buffer.reset(new uint8_t[kPiece]);
    m_pCipher.reset(new uint8_t[kPiece]);
    // The stop signals stay with the calling thread (the reader inherits
    // this mask), which notices them between pieces and cleans up.
#ifndef _WIN32
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signal);
    // The previous mask is restored right after the thread starts, so the calling thread's own
    // mask ends unchanged whether or not a thread was made.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
#endif
    // If the thread cannot be created, m_bThreaded stays false and Next reads each record with
    // ReadEntryData instead.
    try {
        m_reader = std::thread([this] { ReadAll(); });
        m_bThreaded = true;
    } catch (const std::system_error&) {
        // No second thread: Next() reads each record itself.
        m_bThreaded = false;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

// m_bQuit is set before the notify under the mutex, so a reader waiting in Claim wakes and gets
// nullptr. The join comes before the wipe, so the reader no longer writes into the buffers.
CRecordStream::~CRecordStream() {
    m_bQuit = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_freed.notify_all();
    }
    if (m_reader.joinable()) m_reader.join();
    for (auto& piece : m_ring) SecureWipe(piece.buffer.get(), kPiece);
}

bool CRecordStream::Quitting() const noexcept {
    return m_bQuit.load(std::memory_order_relaxed) || (m_pStop && m_pStop->load(std::memory_order_relaxed));
}

// Slots are reused, so each field is reset; otherwise a stale kind or problem text from an earlier
// piece would carry over.
CRecordStream::Piece* CRecordStream::Claim() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_freed.wait(lock, [this] { return m_nCount < m_ring.size() || m_bQuit.load(); });
    if (m_bQuit.load()) return nullptr;
    Piece* piece = &m_ring[m_nTail];
    piece->kind = PieceKind::Data;
    piece->bLast = false;
    piece->nSize = 0;
    piece->nError = 0;
    piece->strProblem.clear();
    return piece;
}

// Only the step from 0 to 1 notifies, because the consumer waits only on an empty ring. For
// example, a count going from 3 to 4 wakes no one.
void CRecordStream::Publish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nTail = (m_nTail + 1) % m_ring.size();
    if (m_nCount++ == 0) m_filled.notify_one();
}

// Leaves the piece in the ring; it returns nullptr only when the ring is empty and the reader has
// finished.
CRecordStream::Piece* CRecordStream::Front() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_filled.wait(lock, [this] { return m_nCount > 0 || m_bReaderDone; });
    return m_nCount > 0 ? &m_ring[m_nHead] : nullptr;
}

// Notifies only when the ring was full (the count was kRingSize), because only then can the reader
// be waiting in Claim.
void CRecordStream::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nHead = (m_nHead + 1) % m_ring.size();
    if (m_nCount-- == m_ring.size()) m_freed.notify_one();
}

// m_bReaderDone is set under the mutex and signalled, so a Front waiting on an empty ring wakes
// and returns nullptr.
void CRecordStream::ReadAll() {
    for (std::size_t position = 0; position < m_order.size(); ++position)
        if (!ReadRecord(position)) break;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bReaderDone = true;
    m_filled.notify_one();
}

bool CRecordStream::ReadRecord(std::size_t position) {
    CRecordDecryptor decryptor(m_file, m_index.entries[m_order[position]], m_key);
    do {
        if (Quitting()) return false;
        // A m_nSkipBelow above `position` means the consumer gave this record up as damaged, so
        // the reader moves on to the next record.
        if (m_nSkipBelow.load(std::memory_order_relaxed) > position) return true;  // abandoned as damaged
        Piece* piece = Claim();
        if (!piece) return false;
        piece->nRecord = position;
        std::size_t give = 0;
        ArchiveStatus status = decryptor.Next(m_pCipher.get(), piece->buffer.get(), give);
        piece->bLast = decryptor.Done() || status != ArchiveStatus::Ok;
        // errno is taken right after the failing read and carried in the piece, since errno
        // belongs to each thread.
        if (status == ArchiveStatus::IoError) {
            piece->kind = PieceKind::ReadFailed;
            piece->nError = errno;
            Publish();
            return false;
        }
        if (status == ArchiveStatus::Damaged) {
            piece->kind = PieceKind::Damaged;
            piece->strProblem = decryptor.Problem();
        } else {
            piece->nSize = give;
        }
        Publish();
    } while (!decryptor.Done());
    return true;
}

// Tells the reader to abandon the record, then releases the pieces already published for it, up to
// its last one. It stops early at a piece of another record, so the next Next starts cleanly.
void CRecordStream::SkipRestOf(std::size_t position) {
    m_nSkipBelow.store(position + 1, std::memory_order_relaxed);
    for (;;) {
        Piece* piece = Front();
        if (!piece || piece->nRecord != position) return;
        bool last = piece->bLast;
        Release();
        if (last) return;
    }
}

// Positions come from m_nNext, so each call takes the next entry of `order`, one call per record.
DataStatus CRecordStream::Next(const OutputSink& output, const DataProgress& progress, std::string& problem) {
    const std::size_t position = m_nNext++;
    const ArchiveEntry& entry = m_index.entries[m_order[position]];
    if (!m_bThreaded)
        return ReadEntryData(m_file, entry, m_index.storageMode, m_key, output, progress, m_pStop, problem);

    const bool compressed = m_index.storageMode == kStorageCompressed;
    m_pOutput = &output;
    if (compressed) m_decoder.Restart();
    uint64_t done = 0;
    for (;;) {
        if (m_pStop && *m_pStop) return DataStatus::Stopped;
        Piece* piece = Front();
        if (!piece || piece->nRecord != position) {
            // The reader ended early without saying why: only a stop does that.
            if (m_pStop && *m_pStop) return DataStatus::Stopped;
            // EIO is set so a caller that reads errno on ReadFailed still finds a reason.
            errno = EIO;
            return DataStatus::ReadFailed;
        }
        if (piece->kind == PieceKind::ReadFailed) {
            errno = piece->nError;
            return DataStatus::ReadFailed;
        }
        if (piece->kind == PieceKind::Damaged) {
            problem = piece->strProblem;
            SkipRestOf(position);
            return DataStatus::Damaged;
        }
        // bLast is read before Release, since the reader may refill the slot once it is released.
        const bool last = piece->bLast;
        if (piece->nSize > 0) {
            if (compressed) {
                if (!m_decoder.Feed(piece->buffer.get(), piece->nSize)) {
                    if (m_decoder.OutputFailed()) return DataStatus::WriteFailed;
                    problem = m_decoder.Problem();
                    SkipRestOf(position);
                    return DataStatus::Damaged;
                }
            } else if (!output(piece->buffer.get(), piece->nSize)) {
                return DataStatus::WriteFailed;
            }
            done += piece->nSize;
            if (progress) progress(done);
        }
        Release();
        if (last) break;
    }
    if (m_pStop && *m_pStop) return DataStatus::Stopped;
    // Finish confirms that the frame ended exactly with the record's last piece.
    if (compressed && !m_decoder.Finish()) {
        if (m_decoder.OutputFailed()) return DataStatus::WriteFailed;
        problem = m_decoder.Problem().empty() ? "its data cannot be read" : m_decoder.Problem();
        return DataStatus::Damaged;
    }
    return DataStatus::Ok;
}

}  // namespace lockvane
