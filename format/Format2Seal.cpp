// Format 2's sealing side: one file's stream (zstd, then secretstream
// chunks) and the index with the footer.
#include "format/Format2.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "format/Format2Internal.h"

namespace lockvane {
using namespace format2_detail;

// ---- Sealing -------------------------------------------------------------

namespace {

// One compressor per thread, kept from one file to the next: a fresh one
// costs more than compressing a small file (megabytes of tables allocated,
// faulted in and wiped again on every file). Reset before each file, it
// gives the same bytes as a fresh one. It still holds the last file's
// window, so it is wiped and freed when the thread ends or when the run
// lets it go (ReleaseFormat2Compressor).
struct CCachedCompressor {
    ZSTD_CCtx* pContext = nullptr;
    ~CCachedCompressor() { Release(); }
    void Release() noexcept {
        if (pContext) ZSTD_freeCCtx(pContext);
        pContext = nullptr;
    }
};
thread_local CCachedCompressor t_compressor;

ZSTD_CCtx* TakeCompressor() {
    ZSTD_CCtx* context = t_compressor.pContext;
    t_compressor.pContext = nullptr;
    if (context && ZSTD_isError(ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters))) {
        ZSTD_freeCCtx(context);
        context = nullptr;
    }
    return context ? context : ZSTD_createCCtx_advanced(kWipedZstdMemory);
}

void GiveBackCompressor(ZSTD_CCtx* context) {
    t_compressor.Release();
    t_compressor.pContext = context;
}

}  // namespace

void ReleaseFormat2Compressor() noexcept { t_compressor.Release(); }

Format2Header NewFormat2Header(const Format2Cost& cost) {
    Format2Header header;
    header.cost = cost;
    randombytes_buf(header.salt.data(), header.salt.size());
    randombytes_buf(header.indexNonce.data(), header.indexNonce.size());
    return header;
}

struct CFormat2FileSealer::State {
    CFormat2Key key;
    CStreamState stream;
    ZSTD_CCtx* pCompressor = nullptr;
    CWipedBuffer chunk{kF2ChunkSize};          // plaintext waiting to be sealed
    CWipedBuffer sealed{kSealedChunkSize};
    std::unique_ptr<CWipedBuffer> pCompressed;  // the compressor's output
    std::size_t nChunkFill = 0;
    bool bStarted = false;
    bool bFinished = false;
    bool bFailed = false;
    uint64_t nInput = 0;
    uint64_t nOutput = 0;

    ~State() {
        // A compressor that failed is not trusted with another file.
        if (pCompressor && !bFailed) {
            GiveBackCompressor(pCompressor);
        } else if (pCompressor) {
            ZSTD_freeCCtx(pCompressor);
        }
    }

    bool Emit(const uint8_t* data, std::size_t size, const Format2Sink& sink) {
        if (!sink(data, size)) return false;
        nOutput += size;
        return true;
    }

    bool Start(const Format2Sink& sink) {
        if (bStarted) return true;
        uint8_t header[kF2StreamHeaderSize];
        crypto_secretstream_xchacha20poly1305_init_push(&stream.state, header, key.Data());
        bStarted = true;
        return Emit(header, sizeof header, sink);
    }

    bool SealChunk(uint8_t tag, const Format2Sink& sink) {
        unsigned long long length = 0;
        crypto_secretstream_xchacha20poly1305_push(&stream.state, sealed.Data(), &length, chunk.Data(), nChunkFill,
                                                   nullptr, 0, tag);
        nChunkFill = 0;
        return Emit(sealed.Data(), std::size_t(length), sink);
    }

    // Plaintext of the stream in; a full chunk is sealed only once more
    // follows, since the last chunk (full or not) carries the final tag.
    bool Take(const uint8_t* data, std::size_t size, const Format2Sink& sink) {
        while (size > 0) {
            if (nChunkFill == kF2ChunkSize && !SealChunk(crypto_secretstream_xchacha20poly1305_TAG_MESSAGE, sink))
                return false;
            const std::size_t take = std::min(size, kF2ChunkSize - nChunkFill);
            std::memcpy(chunk.Data() + nChunkFill, data, take);
            nChunkFill += take;
            data += take;
            size -= take;
        }
        return true;
    }

    bool Compress(const uint8_t* data, std::size_t size, ZSTD_EndDirective mode, const Format2Sink& sink) {
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            ZSTD_outBuffer out{pCompressed->Data(), pCompressed->Size(), 0};
            const std::size_t left = ZSTD_compressStream2(pCompressor, &out, &in, mode);
            if (ZSTD_isError(left)) return false;
            if (!Take(pCompressed->Data(), out.pos, sink)) return false;
            const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (done) return true;
        }
    }
};

CFormat2FileSealer::CFormat2FileSealer(const CFormat2Key& master, uint64_t fileNumber, bool compress,
                                       uint64_t expectedSize)
    : m_pState(new State) {
    DeriveFormat2Subkey(master, 1 + fileNumber, m_pState->key);
    if (compress) {
        m_pState->pCompressor = TakeCompressor();
        m_pState->pCompressed = std::make_unique<CWipedBuffer>(ZSTD_CStreamOutSize());
        if (!m_pState->pCompressor ||
            ZSTD_isError(ZSTD_CCtx_setParameter(m_pState->pCompressor, ZSTD_c_compressionLevel, 3)))
            m_pState->bFailed = true;
        if (!m_pState->bFailed && expectedSize >= kF2ParallelCompressionMin) {
            // A zstd built without threads refuses: the file is then
            // compressed on this thread, still as one valid frame.
            const unsigned threads = std::max(2u, std::min(std::thread::hardware_concurrency(), 64u));
            (void)ZSTD_CCtx_setParameter(m_pState->pCompressor, ZSTD_c_nbWorkers, int(threads));
        }
    }
}

CFormat2FileSealer::~CFormat2FileSealer() { delete m_pState; }

bool CFormat2FileSealer::Write(const uint8_t* data, std::size_t size, const Format2Sink& sink) {
    State& s = *m_pState;
    if (s.bFailed || s.bFinished) return false;
    bool ok = s.Start(sink);
    if (ok) ok = s.pCompressor ? s.Compress(data, size, ZSTD_e_continue, sink) : s.Take(data, size, sink);
    if (!ok) {
        s.bFailed = true;
        return false;
    }
    s.nInput += size;
    return true;
}

bool CFormat2FileSealer::Finish(const Format2Sink& sink) {
    State& s = *m_pState;
    if (s.bFailed || s.bFinished) return false;
    bool ok = s.Start(sink);
    if (ok && s.pCompressor) ok = s.Compress(nullptr, 0, ZSTD_e_end, sink);
    if (ok) ok = s.SealChunk(crypto_secretstream_xchacha20poly1305_TAG_FINAL, sink);
    s.bFinished = true;
    if (!ok) s.bFailed = true;
    return ok;
}

uint64_t CFormat2FileSealer::InputBytes() const noexcept { return m_pState->nInput; }
uint64_t CFormat2FileSealer::OutputBytes() const noexcept { return m_pState->nOutput; }

std::vector<uint8_t> SealFormat2Index(const std::vector<Format2Entry>& entries, const uint8_t header[kF2HeaderSize],
                                      const Format2Header& decodedHeader, const CFormat2Key& master,
                                      uint64_t payloadBefore) {
    // The plaintext: the count, the entries, and zero padding.
    std::size_t used = 8;
    for (const auto& e : entries) used += kEntryFixedSize + e.name.size() + e.target.size();
    const std::size_t padded = std::size_t(Format2PaddedLength(used));
    CWipedBuffer plain(padded);
    std::memset(plain.Data(), 0, padded);
    uint8_t* p = plain.Data();
    PutLe64(p, entries.size());
    p += 8;
    for (const auto& e : entries) {
        p[0] = uint8_t(e.type);
        p[1] = e.compressed ? kFlagCompressed : 0;
        p[2] = p[3] = 0;
        PutLe32(p + 4, e.mode);
        PutLe64(p + 8, uint64_t(e.mtimeSeconds));
        PutLe32(p + 16, e.mtimeNanoseconds);
        PutLe64(p + 20, e.size);
        PutLe64(p + 28, e.dataLength);
        PutLe32(p + 36, uint32_t(e.name.size()));
        PutLe32(p + 40, uint32_t(e.target.size()));
        p += kEntryFixedSize;
        std::memcpy(p, e.name.data(), e.name.size());
        p += e.name.size();
        std::memcpy(p, e.target.data(), e.target.size());
        p += e.target.size();
    }

    CFormat2Key indexKey;
    DeriveFormat2Subkey(master, 0, indexKey);
    std::vector<uint8_t> out(padded + kIndexTagSize + kF2FooterSize);
    unsigned long long indexLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &indexLength, plain.Data(), padded, header,
                                               kF2HeaderSize, nullptr, decodedHeader.indexNonce.data(),
                                               indexKey.Data());

    uint8_t* footer = out.data() + indexLength;
    std::memcpy(footer, kF2FooterMagic, 8);
    PutLe64(footer + 8, payloadBefore + indexLength + kF2FooterSize);
    PutLe64(footer + 16, indexLength);
    IndexChecksum(footer + 24, header, out.data(), std::size_t(indexLength));
    Hash(footer + kFooterHashedSize, kFooterChecksumSize, footer, kFooterHashedSize);
    return out;
}

}  // namespace lockvane
