// File records: the probe, optional compression, encryption in pieces and
// the append, with every failure undone before it is reported.
#include "archive/RecordWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/ComponentRegistry.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/WorkingFolder.h"

namespace lockvane {
namespace {

// Read and encrypt in pieces of this size: a multiple of the cipher block,
// so the output is the same as encrypting the whole stream at once; large
// enough that the per-piece system calls cost nothing next to the cipher.
constexpr std::size_t kPieceSize = 256 * 1024;

// The open failure's text: a missing file and a missing folder on its way
// are told apart, as the user can act on either.
std::string OpenFailureText(int error, const std::string& path) {
    if (error == ENOENT) {
        std::string parent = ParentFolderOf(path);
        if (parent.empty() || IsDirectory(parent)) return kFileNotFoundText;
        return kPathNotFoundText;
    }
    if (error == ENOTDIR) return kPathNotFoundText;
    if (error == EBUSY || error == ETXTBSY) return kSharingViolationText;
    return kUnableToOpenText;
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    StoreLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

// The piece buffers of this thread, kept from record to record: a small
// file must not pay for allocating, zeroing and wiping whole pieces.
struct PieceBuffers {
    std::vector<uint8_t> read = std::vector<uint8_t>(kPieceSize);
    std::vector<uint8_t> plain = std::vector<uint8_t>(kPieceSize);
    std::vector<uint8_t> cipher = std::vector<uint8_t>(kPieceSize);
};

PieceBuffers& ThreadPieceBuffers() {
    thread_local PieceBuffers t_buffers;
    return t_buffers;
}

// Files at least this large are read ahead on a thread of their own.
constexpr int64_t kReadAheadMin = 8 << 20;

// Reads a large file a few pieces ahead on a thread of its own. One file's
// encryption is a single CBC chain, bound by the latency of its rounds, so
// every pause the encrypting thread makes to copy a piece out of the page
// cache is time the run never wins back; the reading thread mostly finds a
// core that is idle. Reading stops at the end of the file, on an error, or
// once more than `limit` bytes have come (the file grew: the caller stops
// there too).
class CReadAhead {
public:
    CReadAhead(int fd, int64_t limit) : m_nFd(fd), m_nLimit(limit) {
        for (Piece& p : m_pieces) p.data.reset(new uint8_t[kPieceSize]);
        m_thread = std::thread([this] { Read(); });
    }
    ~CReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        for (Piece& p : m_pieces) SecureWipe(p.data.get(), p.high);
    }
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    // The next piece in file order: its size, 0 at the end of the file, -1
    // on a read error. `data` stays valid until the next call. Not called
    // again after 0, -1 or more than `limit` bytes in all.
    ssize_t Next(const uint8_t*& data) {
        std::unique_lock lock(m_mutex);
        if (m_bHolding) {
            m_bHolding = false;
            --m_nFilled;
            m_nTake = (m_nTake + 1) % kPieces;
            m_cv.notify_all();
        }
        m_cv.wait(lock, [&] { return m_nFilled > 0; });
        m_bHolding = true;
        data = m_pieces[m_nTake].data.get();
        return m_pieces[m_nTake].size;
    }

private:
    static constexpr std::size_t kPieces = 4;
    struct Piece {
        std::unique_ptr<uint8_t[]> data;
        ssize_t size = 0;
        std::size_t high = 0;  // how much of `data` held plaintext
    };

    void Read() {
        int64_t total = 0;
        for (std::size_t i = 0;; i = (i + 1) % kPieces) {
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_bStop || m_nFilled < kPieces; });
                if (m_bStop) return;
            }
            Piece& p = m_pieces[i];
            const ssize_t n = ReadFd(m_nFd, p.data.get(), kPieceSize);
            p.size = n;
            if (n > 0) p.high = std::max(p.high, std::size_t(n));
            {
                std::lock_guard lock(m_mutex);
                ++m_nFilled;
            }
            m_cv.notify_all();
            if (n <= 0) return;
            total += n;
            if (total > m_nLimit) return;
        }
    }

    int m_nFd;
    int64_t m_nLimit;
    Piece m_pieces[kPieces];
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_nFilled = 0;  // pieces read and not yet given back
    std::size_t m_nTake = 0;    // the piece Next gives out next
    bool m_bHolding = false;    // the caller holds the piece at m_nTake
    bool m_bStop = false;
    std::thread m_thread;
};

// Encrypts the data stream as it arrives, in large pieces (a multiple of
// the cipher block, so the chain is the same as one call over the whole
// stream), and appends the ciphertext to the record.
// With a held record, the stream is kept there for as long as it fits and
// encrypted later together with other records' streams.
class CEncryptingSink : public CByteSink {
public:
    CEncryptingSink(const CipherKey& key, CRecordOutput& out, CHeldRecord* held)
        : m_key(key), m_out(out), m_pHeld(held) {
        std::memcpy(m_iv, kArchiveIv, sizeof m_iv);
    }
    // Only the part of the buffer that held plaintext is wiped.
    ~CEncryptingSink() override {
        SecureWipe(m_in.data(), m_nHigh);
        SecureWipe(m_iv, sizeof m_iv);
    }

    bool Write(const uint8_t* data, std::size_t size) override {
        m_nTotal += int64_t(size);
        if (m_nTotal > kMaxDataLength) {
            m_bTooLarge = true;
            return false;
        }
        if (m_pHeld) {
            if (m_pHeld->Hold(data, size)) return true;
            // Too long to hold: what is held is encrypted first, and the
            // rest as it comes.
            CHeldRecord* held = m_pHeld;
            m_pHeld = nullptr;
            const bool ok = Stream(held->Data(), held->Size());
            held->Drop();
            if (!ok) return false;
        }
        return Stream(data, size);
    }

    // Encrypts what is left, zero-padded to a whole block; a held stream
    // stays held.
    bool Finish() { return m_pHeld || m_nFill == 0 || EncryptPiece(m_in.data(), m_nFill); }

    // The whole stream is in the held record, not yet encrypted.
    bool Holding() const noexcept { return m_pHeld != nullptr; }
    int64_t Total() const noexcept { return m_nTotal; }
    bool TooLarge() const noexcept { return m_bTooLarge; }
    bool WriteFailed() const noexcept { return m_bWriteFailed; }
    int WriteError() const noexcept { return m_nWriteError; }

private:
    bool Stream(const uint8_t* data, std::size_t size) {
        while (size > 0) {
            std::size_t room = m_in.size() - m_nFill;
            std::size_t take = size < room ? size : room;
            if (m_nFill == 0 && take == m_in.size()) {
                // A whole piece straight from the caller's buffer.
                if (!EncryptPiece(data, take)) return false;
            } else {
                std::memcpy(m_in.data() + m_nFill, data, take);
                m_nFill += take;
                if (m_nFill > m_nHigh) m_nHigh = m_nFill;
                if (m_nFill == m_in.size() && !EncryptPiece(m_in.data(), m_nFill)) return false;
                if (m_nFill == m_in.size()) m_nFill = 0;
            }
            data += take;
            size -= take;
        }
        return true;
    }

    bool EncryptPiece(const uint8_t* data, std::size_t size) {
        CbcTransform(data, m_cipher.data(), int32_t(size), m_key, m_iv, true);
        if (data == m_in.data()) m_nFill = 0;
        if (m_out.Append(m_cipher.data(), std::size_t(CbcOutputSize(int64_t(size))))) return true;
        m_bWriteFailed = true;
        m_nWriteError = errno;
        return false;
    }

    const CipherKey& m_key;
    CRecordOutput& m_out;
    CHeldRecord* m_pHeld;
    uint8_t m_iv[8];
    std::vector<uint8_t>& m_in = ThreadPieceBuffers().plain;
    std::vector<uint8_t>& m_cipher = ThreadPieceBuffers().cipher;
    std::size_t m_nFill = 0;
    std::size_t m_nHigh = 0;
    int64_t m_nTotal = 0;
    bool m_bTooLarge = false;
    bool m_bWriteFailed = false;
    int m_nWriteError = 0;
};

// Sends a stored file's data to the sink, `total` counting the bytes read.
// Reading stops at the end of the file, when the sink fails, or once more
// than `sourceLength` bytes have come (the file grew; the caller compares
// `total` with the size). False when a read failed.
bool SendStoredData(int fd, int64_t sourceLength, CEncryptingSink& sink, int64_t& total) {
    total = 0;
    if (sourceLength >= kReadAheadMin) {
        CReadAhead reader(fd, sourceLength);
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t n = reader.Next(data);
            if (n < 0) return false;
            if (n == 0) return true;
            total += n;
            if (total > sourceLength || !sink.Write(data, std::size_t(n))) return true;
        }
    }
    std::vector<uint8_t>& in = ThreadPieceBuffers().read;
    std::size_t high = 0;  // how much of `in` held plaintext
    bool ok = true;
    for (;;) {
        ssize_t n = ReadFd(fd, in.data(), in.size());
        if (n > 0 && std::size_t(n) > high) high = std::size_t(n);
        if (n < 0) {
            high = in.size();
            ok = false;
            break;
        }
        if (n == 0) break;
        total += n;
        if (total > sourceLength) break;
        if (!sink.Write(in.data(), std::size_t(n))) break;
        if (std::size_t(n) < in.size()) {
            // A short read is the end of the file; a file that grows
            // after this still shows up as a length mismatch.
            uint8_t probe;
            ssize_t more = ReadFd(fd, &probe, 1);
            if (more > 0) total += more;
            break;
        }
    }
    SecureWipe(in.data(), high);
    return ok;
}

// Appends straight to the working archive, opened when the first byte is
// due (so the probe's and the component's failures are told first);
// Patch writes in place, Undo cuts the archive back.
class CArchiveOutput : public CRecordOutput {
public:
    explicit CArchiveOutput(const std::string& path) : m_strPath(path) {}
    bool Append(const uint8_t* data, std::size_t size) override {
        if (!m_archive.Valid()) {
            CFd fd(::open(m_strPath.c_str(), O_WRONLY | O_CLOEXEC));
            off_t start = fd.Valid() ? ::lseek(fd.Get(), 0, SEEK_END) : -1;
            if (start < 0) {
                m_bOpenFailed = true;
                return false;
            }
            m_archive.Reset(fd.Release());
            m_nStart = start;
        }
        return WriteFd(m_archive.Get(), data, size);
    }
    bool Patch(uint64_t offset, const uint8_t* data, std::size_t size) override {
        return ::pwrite(m_archive.Get(), data, size, m_nStart + off_t(offset)) == ssize_t(size);
    }
    std::string FailureText(int error, const std::string& sourcePath) const override {
        if (m_bOpenFailed) return "Unable to write to the archive : " + m_strPath;
        return ArchiveWriteFailureText(error, sourcePath);
    }
    void Undo() noexcept {
        if (m_archive.Valid() && ::ftruncate(m_archive.Get(), m_nStart) != 0) {
            // Nothing more can be done; the record's message has been shown.
        }
    }
private:
    std::string m_strPath;
    CFd m_archive;
    off_t m_nStart = 0;
    bool m_bOpenFailed = false;
};

// A free name in the working folder where a file-based compression
// component may stage a link to the source.
std::string StagingPathFor(const std::string& sourcePath) {
    std::string folder = CurrentWorkingFolder();
    if (folder.empty()) folder = "/tmp";
    return folder + "/" + std::string(BareName(sourcePath));
}

void ShowTooLarge(CMessageHost& host, const std::string& sourcePath) {
    host.ShowMessage("The file is too large to encrypt (2 GB or more) : " + sourcePath, kEncryptionCaption,
                     MessageIcon::Error);
}

}  // namespace

std::string CRecordOutput::FailureText(int error, const std::string& sourcePath) const {
    return ArchiveWriteFailureText(error, sourcePath);
}

std::string ArchiveWriteFailureText(int error, const std::string& sourcePath) {
    return "Unable to write to the archive (" + std::string(std::strerror(error)) + ") while encrypting : " +
           sourcePath;
}

CHeldRecord::~CHeldRecord() { Drop(); }

bool CHeldRecord::Hold(const uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    if (size > m_nLimit - m_nSize) return false;
    const std::size_t need = m_nSize + size;
    // Room for the zero-padded last block too: the data is encrypted in place.
    const std::size_t room = std::size_t(CbcOutputSize(int64_t(need)));
    if (room > m_nCapacity) {
        // Grown by hand so that the old copy of the plaintext is wiped.
        std::size_t grown = std::max<std::size_t>(2 * m_nCapacity, 16 * 1024);
        grown = std::max(room, std::min(grown, std::size_t(CbcOutputSize(int64_t(m_nLimit)))));
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        if (m_nSize > 0) std::memcpy(bigger.get(), m_pData.get(), m_nSize);
        Drop();
        m_pData = std::move(bigger);
        m_nCapacity = grown;
        m_nSize = need - size;
    }
    std::memcpy(m_pData.get() + m_nSize, data, size);
    m_nSize = need;
    return true;
}

void CHeldRecord::Drop() noexcept {
    if (m_pData) SecureWipe(m_pData.get(), std::min(m_nCapacity, std::size_t(CbcOutputSize(int64_t(m_nSize)))));
    m_pData.reset();
    m_nSize = 0;
    m_nCapacity = 0;
}

void CompleteHeldRecords(CHeldRecord* const* records, std::size_t count, bool* completed) {
    std::vector<CbcChain> chains;
    std::vector<std::size_t> members;
    std::vector<uint8_t> ivs(8 * count);
    for (std::size_t i = 0; i < count; ++i) completed[i] = true;
    // One batch per key (a run has only one), in the order given.
    for (std::size_t first = 0; first < count; ++first) {
        if (!records[first]->Pending()) continue;
        const CipherKey* key = records[first]->m_pKey;
        chains.clear();
        members.clear();
        for (std::size_t i = first; i < count; ++i) {
            CHeldRecord& r = *records[i];
            if (!r.Pending() || r.m_pKey != key) continue;
            uint8_t* iv = ivs.data() + 8 * i;
            std::memcpy(iv, kArchiveIv, 8);
            chains.push_back({r.m_pData.get(), r.m_pData.get(), int32_t(r.m_nSize), iv});
            members.push_back(i);
        }
        CbcEncryptChains(chains.data(), chains.size(), *key);
        for (std::size_t i : members) {
            CHeldRecord& r = *records[i];
            bool ok = r.m_nSize == 0 || r.m_pOut->Append(r.m_pData.get(), std::size_t(CbcOutputSize(int64_t(r.m_nSize))));
            if (ok) ok = r.m_pOut->Append(r.m_tail.data(), r.m_tail.size());
            if (!ok) {
                const int error = errno;
                r.m_pHost->ShowMessage(r.m_pOut->FailureText(error, r.m_strSourcePath), kEncryptionCaption,
                                       MessageIcon::Error);
                completed[i] = false;
            }
            r.m_pOut = nullptr;
            r.Drop();
        }
    }
    SecureWipe(ivs.data(), ivs.size());
}

bool BuildFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress, const std::string& sourcePath,
                     const std::string& archiveName, const std::string& stagingPath, CRecordOutput& out,
                     CHeldRecord* held) {
    // The probe: the user's file must open, and must be a regular file (a
    // device or pipe would never end; a folder has no data). Stored data is
    // read through this same descriptor.
    CFd source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!source.Valid() || ::fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = source.Valid() ? EINVAL : errno;
        host.ShowMessage(OpenFailureText(error, sourcePath) + sourcePath, kEncryptionCaption, MessageIcon::Error);
        return false;
    }
    // The stored length is known before the data is read; the encrypting
    // pass checks that the file still has exactly this many bytes.
    const int64_t sourceLength = int64_t(st.st_size);
    if (!compress && sourceLength > kMaxDataLength) {
        ShowTooLarge(host, sourcePath);
        return false;
    }

    std::unique_ptr<CCompressionComponent> component;
    if (compress) {
        component = CreateComponentAs<CCompressionComponent>(kCompressionProgId);
        if (!component) {
            host.ShowMessage("Unable to create Compression object", kEncryptionFileCaption, MessageIcon::Error);
            return false;
        }
    }

    std::vector<uint8_t> head;
    Put32(head, kRecordKind);
    Put32(head, uint32_t(key.token.size()));
    head.insert(head.end(), key.token.begin(), key.token.end());
    const uint64_t padOffset = head.size();
    Put32(head, compress ? 0 : uint32_t((8 - sourceLength % 8) % 8));
    if (!out.Append(head.data(), head.size())) {
        host.ShowMessage(out.FailureText(errno, sourcePath), kEncryptionCaption, MessageIcon::Error);
        return false;
    }

    CEncryptingSink sink(key.key, out, held);
    if (compress) {
        if (component->CompressInto(sourcePath, stagingPath, sink) == 0) {
            if (sink.TooLarge()) {
                ShowTooLarge(host, sourcePath);
            } else if (sink.WriteFailed()) {
                host.ShowMessage(out.FailureText(sink.WriteError(), sourcePath), kEncryptionCaption,
                                 MessageIcon::Error);
            } else {
                host.ShowMessage("Unable to compress" + sourcePath, kEncryptionFileCaption, MessageIcon::Error);
            }
            return false;
        }
    } else {
        int64_t total = 0;
        if (!SendStoredData(source.Get(), sourceLength, sink, total)) {
            host.ShowMessage("Unable to read the file : " + sourcePath, kEncryptionCaption, MessageIcon::Error);
            return false;
        }
        if (sink.WriteFailed()) {
            host.ShowMessage(out.FailureText(sink.WriteError(), sourcePath), kEncryptionCaption,
                             MessageIcon::Error);
            return false;
        }
        if (total != sourceLength) {
            host.ShowMessage("The file changed while it was being encrypted : " + sourcePath, kEncryptionCaption,
                             MessageIcon::Error);
            return false;
        }
    }
    if (!sink.Finish()) {
        host.ShowMessage(out.FailureText(sink.WriteError(), sourcePath), kEncryptionCaption,
                         MessageIcon::Error);
        return false;
    }

    const int64_t dataLength = sink.Total();
    std::vector<uint8_t> tail;
    Put32(tail, uint32_t(12 + key.token.size() + uint64_t(CbcOutputSize(dataLength))));
    tail.insert(tail.end(), archiveName.begin(), archiveName.end());
    Put32(tail, uint32_t(archiveName.size()));
    const bool holding = sink.Holding();
    // A held record gets its data and this tail when it is completed.
    bool ok = holding || out.Append(tail.data(), tail.size());
    if (ok && compress) {
        uint8_t pad[4];
        StoreLe32(pad, uint32_t((8 - dataLength % 8) % 8));
        ok = out.Patch(padOffset, pad, sizeof pad);
    }
    if (!ok) {
        host.ShowMessage(out.FailureText(errno, sourcePath), kEncryptionCaption, MessageIcon::Error);
        return false;
    }
    if (holding) {
        held->m_tail = std::move(tail);
        held->m_pHost = &host;
        held->m_pOut = &out;
        held->m_pKey = &key.key;
        held->m_strSourcePath = sourcePath;
    }
    return true;
}

bool AppendFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress, const std::string& sourcePath,
                      const std::string& archivePath, const std::string& archiveName) {
    CArchiveOutput archive(archivePath);
    if (BuildFileRecord(host, key, compress, sourcePath, archiveName, StagingPathFor(sourcePath), archive))
        return true;
    // Cut the archive back so it holds only whole records.
    archive.Undo();
    return false;
}

bool AppendFileRecord(CMessageHost& host, const std::string& passphrase, bool compress,
                      const std::string& sourcePath, const std::string& archivePath, const TokenBytes& token,
                      const std::string& archiveName) {
    CArchiveKey key(passphrase);
    key.token = token;
    return AppendFileRecord(host, key, compress, sourcePath, archivePath, archiveName);
}

bool AppendArchiveTrailer(CMessageHost& host, const std::string& archivePath, uint32_t recordCount,
                          bool compress) {
    CFd archive(::open(archivePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    off_t start = archive.Valid() ? ::lseek(archive.Get(), 0, SEEK_END) : -1;
    uint8_t trailer[8];
    StoreLe32(trailer, recordCount);
    StoreLe32(trailer + 4, compress ? kStorageCompressed : kStorageStored);
    if (start >= 0 && WriteFd(archive.Get(), trailer, sizeof trailer)) return true;
    if (start >= 0 && ::ftruncate(archive.Get(), start) != 0) {
        // Reported below either way.
    }
    host.ShowMessage("Unable to write to the archive : " + archivePath, kEncryptionCaption, MessageIcon::Error);
    return false;
}

}  // namespace lockvane
