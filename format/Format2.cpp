// Format 2: sealing and reading. Every length read from the file is checked
// against the file and against the format's own bounds before anything is
// allocated from it; every key and every buffer that held plaintext is
// wiped before it is freed.
#include "format/Format2.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <sodium.h>
#include <zstd.h>

namespace lockvane {
namespace {

constexpr std::size_t kSealedChunkSize = kF2ChunkSize + kF2ChunkOverhead;
// The smallest stream: the header and one empty final chunk.
constexpr uint64_t kMinStreamLength = kF2StreamHeaderSize + kF2ChunkOverhead;
constexpr std::size_t kHeaderHashedSize = 64;
constexpr std::size_t kFooterHashedSize = 56;
constexpr std::size_t kIndexChecksumSize = 32;
constexpr std::size_t kFooterChecksumSize = 16;
constexpr std::size_t kIndexTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr uint64_t kMinIndexLength = 8 + kIndexTagSize;
// type, flags, reserved, mode, mtime, nanoseconds, size, dataLength, name and target lengths.
constexpr std::size_t kEntryFixedSize = 1 + 1 + 2 + 4 + 8 + 4 + 8 + 8 + 4 + 4;
constexpr uint32_t kMaxF2NameLength = 65535;
constexpr uint8_t kFlagCompressed = 0x01;
constexpr uint32_t kMaxMode = 07777;
constexpr uint32_t kNanosecondsPerSecond = 1000000000;
// The longest zstd window the reader accepts (zstd's own default limit,
// the one the classic stub keeps): a frame asking for more is damaged,
// not a reason to allocate gigabytes.
constexpr int kMaxWindowLog = 27;
// Pieces in which the index checksum is computed while locating.
constexpr std::size_t kHashPiece = 64 * 1024;

static_assert(kF2StreamHeaderSize == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(kF2ChunkOverhead == crypto_secretstream_xchacha20poly1305_ABYTES);
static_assert(kF2KeySize == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(kF2KeySize == crypto_kdf_KEYBYTES);
static_assert(kF2KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kF2SaltSize == crypto_pwhash_SALTBYTES);
static_assert(24 == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(sizeof kF2KdfContext - 1 == crypto_kdf_CONTEXTBYTES);

void PutLe32(uint8_t* out, uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}
void PutLe64(uint8_t* out, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* in) noexcept {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}
uint64_t GetLe64(const uint8_t* in) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

void Hash(uint8_t* out, std::size_t outSize, const uint8_t* data, std::size_t size) noexcept {
    crypto_generichash(out, outSize, data, size, nullptr, 0);
}

// A buffer that is wiped before it is freed; for plaintext and keys' neighbours.
class CWipedBuffer {
public:
    explicit CWipedBuffer(std::size_t size) : m_bytes(size) {}
    ~CWipedBuffer() {
        if (!m_bytes.empty()) sodium_memzero(m_bytes.data(), m_bytes.size());
    }
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;
    uint8_t* Data() noexcept { return m_bytes.data(); }
    std::size_t Size() const noexcept { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// secretstream's state, wiped when the stream is done.
struct CStreamState {
    crypto_secretstream_xchacha20poly1305_state state{};
    ~CStreamState() { sodium_memzero(&state, sizeof state); }
};

// The number of chunks and the sealed length of the last one in a stream of
// `dataLength` bytes; false when no stream has that length.
bool CutStream(uint64_t dataLength, uint64_t& chunks, uint64_t& lastSealed) noexcept {
    if (dataLength < kMinStreamLength) return false;
    const uint64_t sealed = dataLength - kF2StreamHeaderSize;
    chunks = (sealed + kSealedChunkSize - 1) / kSealedChunkSize;
    lastSealed = sealed - (chunks - 1) * kSealedChunkSize;
    return lastSealed >= kF2ChunkOverhead;
}

// The stream length of `size` bytes stored without compression.
bool StoredStreamLength(uint64_t size, uint64_t& length) noexcept {
    const uint64_t chunks = size == 0 ? 1 : (size - 1) / kF2ChunkSize + 1;
    const uint64_t overhead = kF2StreamHeaderSize + chunks * kF2ChunkOverhead;
    if (size > std::numeric_limits<uint64_t>::max() - overhead) return false;
    length = size + overhead;
    return true;
}

const char* EntryTypeWord(uint8_t type) {
    switch (type) {
    case 1: return "file";
    case 2: return "folder";
    case 3: return "link";
    default: return "entry";
    }
}

// Why `name` cannot be an entry's name, or nullptr: '/' only between
// non-empty parts, no "." or "..", no NUL.
const char* NameFault(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.find('\0') != std::string_view::npos) return "holds a NUL byte";
    if (name.front() == '/') return "starts with '/'";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part.empty()) return "has an empty part";
        if (part == "." || part == "..") return "has a \".\" or \"..\" part";
        if (slash == std::string_view::npos) return nullptr;
        start = slash + 1;
    }
}

}  // namespace

uint64_t Format2PaddedLength(uint64_t length) noexcept {
    // Padmé: keep the top bits of the length that its magnitude's own bit
    // count needs, round the rest up, so at most about 12% is added and only
    // O(log log L) bits of the length show.
    if (length < 2) return length;
    int e = 63 - __builtin_clzll(length);      // floor(log2 L)
    int s = 64 - __builtin_clzll(uint64_t(e));  // floor(log2 E) + 1
    const int lastBits = e - s;
    const uint64_t mask = (uint64_t(1) << lastBits) - 1;
    if (length > std::numeric_limits<uint64_t>::max() - mask) return length;
    return (length + mask) & ~mask;
}

CFormat2Key::~CFormat2Key() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

bool InitFormat2Crypto() noexcept { return sodium_init() >= 0; }

Format2Header NewFormat2Header(const Format2Cost& cost) {
    Format2Header header;
    header.cost = cost;
    randombytes_buf(header.salt.data(), header.salt.size());
    randombytes_buf(header.indexNonce.data(), header.indexNonce.size());
    return header;
}

void EncodeFormat2Header(const Format2Header& header, uint8_t out[kF2HeaderSize]) {
    std::memcpy(out, kF2HeaderMagic, 8);
    PutLe32(out + 8, kF2Version);
    PutLe32(out + 12, header.cost.opslimit);
    PutLe64(out + 16, header.cost.memlimit);
    std::memcpy(out + 24, header.salt.data(), kF2SaltSize);
    std::memcpy(out + 40, header.indexNonce.data(), header.indexNonce.size());
    Hash(out + kHeaderHashedSize, kF2HeaderSize - kHeaderHashedSize, out, kHeaderHashedSize);
}

bool DeriveFormat2Master(std::string_view passphrase, const Format2Header& header, CFormat2Key& master) {
    return crypto_pwhash(master.Data(), kF2KeySize, passphrase.data(), passphrase.size(), header.salt.data(),
                         header.cost.opslimit, std::size_t(header.cost.memlimit), crypto_pwhash_ALG_ARGON2ID13) == 0;
}

void DeriveFormat2Subkey(const CFormat2Key& master, uint64_t id, CFormat2Key& subkey) {
    crypto_kdf_derive_from_key(subkey.Data(), kF2KeySize, id, kF2KdfContext, master.Data());
}

// ---- Sealing -------------------------------------------------------------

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
        if (pCompressor) ZSTD_freeCCtx(pCompressor);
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

CFormat2FileSealer::CFormat2FileSealer(const CFormat2Key& master, uint64_t fileNumber, bool compress)
    : m_pState(new State) {
    DeriveFormat2Subkey(master, 1 + fileNumber, m_pState->key);
    if (compress) {
        m_pState->pCompressor = ZSTD_createCCtx();
        m_pState->pCompressed = std::make_unique<CWipedBuffer>(ZSTD_CStreamOutSize());
        if (!m_pState->pCompressor ||
            ZSTD_isError(ZSTD_CCtx_setParameter(m_pState->pCompressor, ZSTD_c_compressionLevel, 3)))
            m_pState->bFailed = true;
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
    Hash(footer + 24, kIndexChecksumSize, out.data(), std::size_t(indexLength));
    Hash(footer + kFooterHashedSize, kFooterChecksumSize, footer, kFooterHashedSize);
    return out;
}

// ---- Reading -------------------------------------------------------------

bool EndsWithFormat2Footer(const CPositionalReader& file) {
    if (file.Size() < kF2FooterSize) return false;
    uint8_t magic[8];
    return file.ReadAt(file.Size() - kF2FooterSize, magic, sizeof magic) &&
           std::memcmp(magic, kF2FooterMagic, sizeof magic) == 0;
}

ArchiveStatus LocateFormat2(const CPositionalReader& file, Format2Layout& layout, std::string& problem) {
    layout = Format2Layout{};
    const auto damaged = [&problem](std::string text) {
        problem = std::move(text);
        return ArchiveStatus::Damaged;
    };
    const auto unreadable = [&problem] {
        problem = "the archive cannot be read";
        return ArchiveStatus::IoError;
    };
    const uint64_t fileSize = file.Size();
    if (fileSize < kF2FooterSize) return damaged("the archive is too short for its footer");
    uint8_t footer[kF2FooterSize];
    if (!file.ReadAt(fileSize - kF2FooterSize, footer, sizeof footer)) return unreadable();
    if (std::memcmp(footer, kF2FooterMagic, 8) != 0) return damaged("the archive's footer is missing");
    uint8_t check[kFooterChecksumSize];
    Hash(check, sizeof check, footer, kFooterHashedSize);
    if (sodium_memcmp(check, footer + kFooterHashedSize, sizeof check) != 0)
        return damaged("the archive's footer does not match its checksum");

    const uint64_t payloadLength = GetLe64(footer + 8);
    const uint64_t indexLength = GetLe64(footer + 16);
    if (payloadLength > fileSize) return damaged("the footer gives a payload longer than the file");
    if (payloadLength < kF2HeaderSize + kMinIndexLength + kF2FooterSize)
        return damaged("the footer gives a payload too short for a header and an index");
    if (indexLength < kMinIndexLength || indexLength > kF2MaxIndexLength)
        return damaged("the footer gives an index length out of bounds");
    if (indexLength > payloadLength - kF2HeaderSize - kF2FooterSize)
        return damaged("the footer gives an index longer than the payload");
    layout.payloadStart = fileSize - payloadLength;
    layout.indexLength = indexLength;
    layout.indexOffset = fileSize - kF2FooterSize - indexLength;
    std::memcpy(layout.indexChecksum.data(), footer + 24, kIndexChecksumSize);

    uint8_t* h = layout.headerBytes;
    if (!file.ReadAt(layout.payloadStart, h, kF2HeaderSize)) return unreadable();
    if (std::memcmp(h, kF2HeaderMagic, 8) != 0) return damaged("the archive's header is missing");
    uint8_t headerCheck[kF2HeaderSize - kHeaderHashedSize];
    Hash(headerCheck, sizeof headerCheck, h, kHeaderHashedSize);
    if (sodium_memcmp(headerCheck, h + kHeaderHashedSize, sizeof headerCheck) != 0)
        return damaged("the archive's header does not match its checksum");
    if (GetLe32(h + 8) != kF2Version) return damaged("the archive's header has an unknown version");
    layout.header.cost.opslimit = GetLe32(h + 12);
    layout.header.cost.memlimit = GetLe64(h + 16);
    // A cost outside the bounds is damage, found before any of it is spent.
    if (layout.header.cost.opslimit < kFormat2MinimumCost.opslimit || layout.header.cost.opslimit > kF2MaxOpslimit)
        return damaged("the archive's header asks for a key derivation time out of bounds");
    if (layout.header.cost.memlimit < kFormat2MinimumCost.memlimit || layout.header.cost.memlimit > kF2MaxMemlimit)
        return damaged("the archive's header asks for a key derivation memory out of bounds");
    std::memcpy(layout.header.salt.data(), h + 24, kF2SaltSize);
    std::memcpy(layout.header.indexNonce.data(), h + 40, layout.header.indexNonce.size());

    // The index's checksum, in pieces: nothing the size of the index is
    // allocated before the footer and the header are known sound.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kIndexChecksumSize);
    std::vector<uint8_t> piece(std::min<uint64_t>(indexLength, kHashPiece));
    for (uint64_t done = 0; done < indexLength;) {
        const std::size_t take = std::size_t(std::min<uint64_t>(piece.size(), indexLength - done));
        if (!file.ReadAt(layout.indexOffset + done, piece.data(), take)) return unreadable();
        crypto_generichash_update(&state, piece.data(), take);
        done += take;
    }
    uint8_t indexCheck[kIndexChecksumSize];
    crypto_generichash_final(&state, indexCheck, sizeof indexCheck);
    if (sodium_memcmp(indexCheck, layout.indexChecksum.data(), sizeof indexCheck) != 0)
        return damaged("the archive's index does not match its checksum");
    return ArchiveStatus::Ok;
}

Format2IndexStatus OpenFormat2Index(const CPositionalReader& file, const Format2Layout& layout,
                                    const CFormat2Key& master, std::vector<Format2Entry>& entries,
                                    std::string& problem) {
    entries.clear();
    const auto damaged = [&problem](std::string text) {
        problem = std::move(text);
        return Format2IndexStatus::Damaged;
    };
    if (layout.indexLength < kMinIndexLength || layout.indexLength > kF2MaxIndexLength ||
        !file.Holds(layout.indexOffset, layout.indexLength) ||
        layout.indexOffset < layout.payloadStart + kF2HeaderSize)
        return damaged("the archive's index lies outside the archive");
    std::vector<uint8_t> sealed(std::size_t(layout.indexLength));
    if (!file.ReadAt(layout.indexOffset, sealed.data(), sealed.size())) {
        problem = "the archive cannot be read";
        return Format2IndexStatus::IoError;
    }
    uint8_t check[kIndexChecksumSize];
    Hash(check, sizeof check, sealed.data(), sealed.size());
    if (sodium_memcmp(check, layout.indexChecksum.data(), sizeof check) != 0)
        return damaged("the archive's index does not match its checksum");

    CFormat2Key indexKey;
    DeriveFormat2Subkey(master, 0, indexKey);
    CWipedBuffer plain(sealed.size() - kIndexTagSize);
    unsigned long long plainLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.Data(), &plainLength, nullptr, sealed.data(), sealed.size(),
                                                   layout.headerBytes, kF2HeaderSize,
                                                   layout.header.indexNonce.data(), indexKey.Data()) != 0) {
        problem = "the passphrase is wrong";
        return Format2IndexStatus::WrongPassphrase;
    }

    // From here on the index is the sealer's own: a broken rule is damage
    // (or a sealer's fault), never a reason to read outside the bytes.
    const uint8_t* p = plain.Data();
    const uint8_t* const end = p + plainLength;
    const uint64_t count = GetLe64(p);
    p += 8;
    if (count > uint64_t(end - p) / (kEntryFixedSize + 1)) return damaged("the index gives more entries than it holds");
    entries.reserve(std::size_t(count));
    const uint64_t dataStart = layout.payloadStart + kF2HeaderSize;
    const uint64_t dataLength = layout.indexOffset - dataStart;
    uint64_t dataUsed = 0;
    uint64_t fileNumber = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const std::string where = "entry " + std::to_string(i + 1) + " of the index ";
        if (uint64_t(end - p) < kEntryFixedSize) return damaged(where + "is cut short");
        const uint8_t type = p[0], flags = p[1];
        Format2Entry e;
        if (type < 1 || type > 3) return damaged(where + "has an unknown type");
        e.type = Format2EntryType(type);
        const bool isFile = e.type == Format2EntryType::File;
        if ((flags & ~kFlagCompressed) != 0 || (!isFile && flags != 0))
            return damaged(where + "has unknown flags");
        if (p[2] != 0 || p[3] != 0) return damaged(where + "has reserved bytes set");
        e.compressed = (flags & kFlagCompressed) != 0;
        e.mode = GetLe32(p + 4);
        e.mtimeSeconds = int64_t(GetLe64(p + 8));
        e.mtimeNanoseconds = GetLe32(p + 16);
        e.size = GetLe64(p + 20);
        e.dataLength = GetLe64(p + 28);
        const uint32_t nameLength = GetLe32(p + 36), targetLength = GetLe32(p + 40);
        p += kEntryFixedSize;
        if (e.mode > kMaxMode) return damaged(where + "has a mode out of bounds");
        if (e.mtimeNanoseconds >= kNanosecondsPerSecond) return damaged(where + "has a time out of bounds");
        if (nameLength < 1 || nameLength > kMaxF2NameLength) return damaged(where + "has a name length out of bounds");
        const bool isLink = e.type == Format2EntryType::Link;
        if (isLink ? targetLength < 1 || targetLength > kMaxF2NameLength : targetLength != 0)
            return damaged(where + "has a link target length out of bounds");
        if (uint64_t(nameLength) + targetLength > uint64_t(end - p)) return damaged(where + "is cut short");
        e.name.assign(reinterpret_cast<const char*>(p), nameLength);
        p += nameLength;
        e.target.assign(reinterpret_cast<const char*>(p), targetLength);
        p += targetLength;
        if (const char* fault = NameFault(e.name))
            return damaged(where + "(a " + EntryTypeWord(type) + ") has a name that " + fault);
        if (e.target.find('\0') != std::string::npos) return damaged(where + "has a link target with a NUL byte");
        if (isFile) {
            uint64_t chunks = 0, last = 0;
            if (!CutStream(e.dataLength, chunks, last))
                return damaged(where + "gives a data length no stream has");
            uint64_t stored = 0;
            if (!e.compressed && (!StoredStreamLength(e.size, stored) || stored != e.dataLength))
                return damaged(where + "gives a data length that does not fit its size");
            if (e.dataLength > dataLength - dataUsed) return damaged("the index gives more data than the archive holds");
            e.dataOffset = dataStart + dataUsed;
            e.fileNumber = fileNumber++;
            dataUsed += e.dataLength;
        } else if (e.size != 0 || e.dataLength != 0) {
            return damaged(where + "(a " + std::string(EntryTypeWord(type)) + ") gives a size");
        }
        entries.push_back(std::move(e));
    }
    if (dataUsed != dataLength) {
        entries.clear();
        return damaged("the index accounts for less data than the archive holds");
    }
    const uint64_t used = uint64_t(p - plain.Data());
    if (Format2PaddedLength(used) != plainLength) {
        entries.clear();
        return damaged("the index's padding has the wrong length");
    }
    for (; p < end; ++p)
        if (*p != 0) {
            entries.clear();
            return damaged("the index's padding is not zero");
        }
    return Format2IndexStatus::Ok;
}

ArchiveStatus OpenFormat2File(const CPositionalReader& file, const Format2Entry& entry, const CFormat2Key& master,
                              const Format2Sink& sink, std::string& problem) {
    const auto damaged = [&problem](std::string text) {
        problem = std::move(text);
        return ArchiveStatus::Damaged;
    };
    const auto unreadable = [&problem] {
        problem = "the archive cannot be read";
        return ArchiveStatus::IoError;
    };
    if (entry.type != Format2EntryType::File) return damaged("the entry is not a file");
    uint64_t chunks = 0, lastSealed = 0;
    if (!CutStream(entry.dataLength, chunks, lastSealed)) return damaged("its data length is no stream's");
    if (!file.Holds(entry.dataOffset, entry.dataLength)) return damaged("its data lies outside the archive");

    CFormat2Key key;
    DeriveFormat2Subkey(master, 1 + entry.fileNumber, key);
    uint8_t streamHeader[kF2StreamHeaderSize];
    if (!file.ReadAt(entry.dataOffset, streamHeader, sizeof streamHeader)) return unreadable();
    CStreamState stream;
    if (crypto_secretstream_xchacha20poly1305_init_pull(&stream.state, streamHeader, key.Data()) != 0)
        return damaged("its data's header is damaged");

    struct DCtxDeleter {
        void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
    };
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> decompressor;
    std::unique_ptr<CWipedBuffer> decompressed;
    if (entry.compressed) {
        decompressor.reset(ZSTD_createDCtx());
        if (!decompressor) return damaged("out of memory");
        if (ZSTD_isError(ZSTD_DCtx_setParameter(decompressor.get(), ZSTD_d_windowLogMax, kMaxWindowLog)))
            return damaged("the decompressor cannot be set up");
        decompressed = std::make_unique<CWipedBuffer>(ZSTD_DStreamOutSize());
    }

    CWipedBuffer sealed(kSealedChunkSize);
    CWipedBuffer plain(kF2ChunkSize);
    uint64_t delivered = 0;
    bool frameDone = false;
    // Hands `size` bytes of the file to the sink, never more than its size.
    const auto deliver = [&](const uint8_t* data, std::size_t size) -> ArchiveStatus {
        if (size > entry.size - delivered) return damaged("it holds more data than its size");
        delivered += size;
        if (size && !sink(data, size)) {
            problem = "stopped";
            return ArchiveStatus::Cancelled;
        }
        return ArchiveStatus::Ok;
    };
    uint64_t offset = entry.dataOffset + kF2StreamHeaderSize;
    for (uint64_t n = 0; n < chunks; ++n) {
        const bool last = n + 1 == chunks;
        const std::size_t sealedSize = last ? std::size_t(lastSealed) : kSealedChunkSize;
        if (!file.ReadAt(offset, sealed.Data(), sealedSize)) return unreadable();
        offset += sealedSize;
        unsigned long long plainSize = 0;
        unsigned char tag = 0;
        if (crypto_secretstream_xchacha20poly1305_pull(&stream.state, plain.Data(), &plainSize, &tag, sealed.Data(),
                                                       sealedSize, nullptr, 0) != 0)
            return damaged("chunk " + std::to_string(n + 1) + " of its data fails authentication");
        if (last && tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL)
            return damaged("its data ends before its final chunk");
        if (!last && tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
            return damaged("chunk " + std::to_string(n + 1) + " of its data is marked final too early");
        if (!entry.compressed) {
            if (ArchiveStatus s = deliver(plain.Data(), std::size_t(plainSize)); s != ArchiveStatus::Ok) return s;
            continue;
        }
        ZSTD_inBuffer in{plain.Data(), std::size_t(plainSize), 0};
        while (in.pos < in.size) {
            if (frameDone) return damaged("its compressed data goes on after its frame");
            ZSTD_outBuffer out{decompressed->Data(), decompressed->Size(), 0};
            const std::size_t result = ZSTD_decompressStream(decompressor.get(), &out, &in);
            if (ZSTD_isError(result))
                return damaged(std::string("its compressed data is damaged (") + ZSTD_getErrorName(result) + ")");
            if (ArchiveStatus s = deliver(decompressed->Data(), out.pos); s != ArchiveStatus::Ok) return s;
            if (result == 0) frameDone = true;
        }
    }
    if (entry.compressed) {
        // Output zstd still holds back once all input is in.
        while (!frameDone) {
            ZSTD_inBuffer in{nullptr, 0, 0};
            ZSTD_outBuffer out{decompressed->Data(), decompressed->Size(), 0};
            const std::size_t result = ZSTD_decompressStream(decompressor.get(), &out, &in);
            if (ZSTD_isError(result))
                return damaged(std::string("its compressed data is damaged (") + ZSTD_getErrorName(result) + ")");
            if (ArchiveStatus s = deliver(decompressed->Data(), out.pos); s != ArchiveStatus::Ok) return s;
            if (result == 0) frameDone = true;
            else if (out.pos == 0) return damaged("its compressed data ends inside its frame");
        }
    }
    if (delivered != entry.size) return damaged("it holds less data than its size");
    return ArchiveStatus::Ok;
}

}  // namespace lockvane
