// Record data for a whole run, read ahead on a second thread: one thread
// reads and decrypts the records in the order they are wanted, the calling
// thread unpacks and writes them. The two meet in a small ring of fixed
// buffers, so memory stays bounded whatever the archive holds, and every
// record's outcome, message and exit status is decided on the calling
// thread in the same order as when it all ran on one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "format/ArchiveReader.h"
#include "stub/RecordData.h"

namespace lockvane {

class CRecordStream {
public:
    // `order` lists entry indexes into `index.entries`; Next() hands them
    // out in that order. Everything passed in must outlive the stream.
    CRecordStream(const CPositionalReader& file, const ArchiveIndex& index, std::vector<std::size_t> order,
                  const CipherKey& key, const StopFlag* stop);
    // Stops the reading thread and wipes the buffers.
    ~CRecordStream();
    CRecordStream(const CRecordStream&) = delete;
    CRecordStream& operator=(const CRecordStream&) = delete;

    // The next record's data, as ReadEntryData gives it. On ReadFailed errno
    // says why.
    [[nodiscard]] DataStatus Next(const OutputSink& output, const DataProgress& progress, std::string& problem);

private:
    enum class PieceKind { Data, Damaged, ReadFailed };
    struct Piece {
        std::size_t nRecord = 0;  // position in m_order
        PieceKind kind = PieceKind::Data;
        bool bLast = false;       // the record's last piece
        std::size_t nSize = 0;    // bytes of file data in `buffer`
        int nError = 0;           // errno of a ReadFailed piece
        std::string strProblem;   // what a Damaged piece found
        std::unique_ptr<uint8_t[]> buffer;
    };

    void ReadAll();
    // Reads one record into the ring; false when the run must end.
    bool ReadRecord(std::size_t position);
    // Waits for a free slot; nullptr when the reader is to quit.
    Piece* Claim();
    void Publish();
    // Waits for the next piece; nullptr when the reader has ended.
    Piece* Front();
    void Release();
    void SkipRestOf(std::size_t position);
    bool Quitting() const noexcept;

    const CPositionalReader& m_file;
    const ArchiveIndex& m_index;
    std::vector<std::size_t> m_order;
    const CipherKey& m_key;
    const StopFlag* m_pStop;

    std::vector<Piece> m_ring;
    std::unique_ptr<uint8_t[]> m_pCipher;  // the reader's ciphertext buffer
    std::size_t m_nHead = 0;               // next piece to read (consumer)
    std::size_t m_nTail = 0;               // next slot to fill (reader)
    std::size_t m_nCount = 0;              // pieces in the ring
    bool m_bReaderDone = false;
    std::mutex m_mutex;
    std::condition_variable m_filled;
    std::condition_variable m_freed;
    std::atomic<bool> m_bQuit{false};
    std::atomic<std::size_t> m_nSkipBelow{0};  // records the reader may abandon
    std::thread m_reader;
    bool m_bThreaded = false;

    std::size_t m_nNext = 0;  // the record Next() hands out
    CFrameDecoder m_decoder;
    const OutputSink* m_pOutput = nullptr;
};

}  // namespace lockvane
