// What the format-2 sources share and nothing else needs: the layout's
// inner constants, byte order, the index checksum, buffers that wipe
// themselves, and how a stream's length cuts into chunks. Sealing and
// reading are separate objects, so a program that only reads (the stub)
// or only checks (the merger) does not carry the compressor or the key
// derivation it never calls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sodium.h>
#include <vector>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_customMem, for memory wiped before it is freed
#include <zstd.h>

#include "format/Format2.h"

namespace lockvane::format2_detail {


inline constexpr std::size_t kSealedChunkSize = kF2ChunkSize + kF2ChunkOverhead;
// The smallest stream: the header and one empty final chunk.
inline constexpr uint64_t kMinStreamLength = kF2StreamHeaderSize + kF2ChunkOverhead;
inline constexpr std::size_t kHeaderHashedSize = 64;
inline constexpr std::size_t kFooterHashedSize = 56;
inline constexpr std::size_t kIndexChecksumSize = 32;
inline constexpr std::size_t kFooterChecksumSize = 16;
inline constexpr std::size_t kIndexTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
inline constexpr uint64_t kMinIndexLength = 8 + kIndexTagSize;
// type, flags, reserved, mode, mtime, nanoseconds, size, dataLength, name and target lengths.
inline constexpr std::size_t kEntryFixedSize = 1 + 1 + 2 + 4 + 8 + 4 + 8 + 8 + 4 + 4;
inline constexpr uint32_t kMaxF2NameLength = 65535;
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint32_t kMaxMode = 07777;
inline constexpr uint32_t kNanosecondsPerSecond = 1000000000;
// The longest zstd window the reader accepts (zstd's own default limit,
// the one the classic stub keeps): a frame asking for more is damaged,
// not a reason to allocate gigabytes.
inline constexpr int kMaxWindowLog = 27;
// Pieces in which the index checksum is computed while locating.
inline constexpr std::size_t kHashPiece = 64 * 1024;

static_assert(kF2StreamHeaderSize == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(kF2ChunkOverhead == crypto_secretstream_xchacha20poly1305_ABYTES);
static_assert(kF2KeySize == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(kF2KeySize == crypto_kdf_KEYBYTES);
static_assert(kF2KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kF2SaltSize == crypto_pwhash_SALTBYTES);
static_assert(24 == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(sizeof kF2KdfContext - 1 == crypto_kdf_CONTEXTBYTES);

inline void PutLe32(uint8_t* out, uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}
inline void PutLe64(uint8_t* out, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetLe32(const uint8_t* in) noexcept {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}
inline uint64_t GetLe64(const uint8_t* in) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

inline void Hash(uint8_t* out, std::size_t outSize, const uint8_t* data, std::size_t size) noexcept {
    crypto_generichash(out, outSize, data, size, nullptr, 0);
}

// The footer's index checksum covers the header too: a header and an index
// of two archives (pieces of two splits, a header copied over) are damage
// found without a key, not a passphrase that seems wrong.
inline void IndexChecksum(uint8_t out[32], const uint8_t header[kF2HeaderSize], const uint8_t* index,
                   std::size_t size) noexcept {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, header, kF2HeaderSize);
    crypto_generichash_update(&state, index, size);
    crypto_generichash_final(&state, out, 32);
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
inline bool CutStream(uint64_t dataLength, uint64_t& chunks, uint64_t& lastSealed) noexcept {
    if (dataLength < kMinStreamLength) return false;
    const uint64_t sealed = dataLength - kF2StreamHeaderSize;
    chunks = (sealed + kSealedChunkSize - 1) / kSealedChunkSize;
    lastSealed = sealed - (chunks - 1) * kSealedChunkSize;
    return lastSealed >= kF2ChunkOverhead;
}

// The stream length of `size` bytes stored without compression.
inline bool StoredStreamLength(uint64_t size, uint64_t& length) noexcept {
    const uint64_t chunks = size == 0 ? 1 : (size - 1) / kF2ChunkSize + 1;
    const uint64_t overhead = kF2StreamHeaderSize + chunks * kF2ChunkOverhead;
    if (size > std::numeric_limits<uint64_t>::max() - overhead) return false;
    length = size + overhead;
    return true;
}

// zstd's working memory holds the plaintext it has seen (its window):
// wiped before it is freed, like every other buffer here. Each block keeps
// its size in the 16 bytes in front of it (malloc's alignment is kept).
inline void* WipedZstdAlloc(void*, std::size_t size) {
    constexpr std::size_t kFront = 16;
    if (size > std::numeric_limits<std::size_t>::max() - kFront) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kFront));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kFront;
}
inline void WipedZstdFree(void*, void* address) {
    if (!address) return;
    unsigned char* block = static_cast<unsigned char*>(address) - 16;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    sodium_memzero(address, size);
    std::free(block);
}
inline constexpr ZSTD_customMem kWipedZstdMemory = {WipedZstdAlloc, WipedZstdFree, nullptr};

}  // namespace lockvane::format2_detail
