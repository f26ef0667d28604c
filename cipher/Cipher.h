// The archive's block cipher: Blowfish's Feistel network and pi tables, run
// with 20 rounds and 22 P words, and the CBC stream over byte buffers that
// the archive format uses. Pure computation: no I/O, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lockvane {

// Overwrites memory in a way the optimiser may not drop.
void SecureWipe(void* data, std::size_t size) noexcept;

// The round count is a template parameter only so that the unmodified
// 16-round form can be checked against published Blowfish vectors. The
// program itself uses the 20-round form (CipherKey) everywhere.
template <int Rounds>
struct BasicCipherKey {
    static_assert(Rounds >= 2 && Rounds % 2 == 0, "rounds come in pairs");
    static constexpr int kPWords = Rounds + 2;
    static constexpr int kMaxKeyBytes = 4 * kPWords;

    uint32_t P[kPWords];
    uint32_t S[4][256];

    BasicCipherKey() = default;
    BasicCipherKey(const BasicCipherKey&) = default;
    BasicCipherKey& operator=(const BasicCipherKey&) = default;
    // An expanded key is as secret as the passphrase it came from.
    ~BasicCipherKey() { SecureWipe(this, sizeof *this); }
};

inline constexpr int kCipherRounds = 20;
using CipherKey = BasicCipherKey<kCipherRounds>;

// A block is two words, left then right; how bytes become words is the
// caller's business (big-endian in CBC, little-endian in the passphrase token).
struct CipherBlock {
    uint32_t left;
    uint32_t right;
};

inline constexpr int kCipherBlockSize = 8;

// Builds the key from the first `length` bytes of keyBytes (length >= 1;
// more than 4 * (Rounds + 2) bytes are cut to that many). Bytes are read
// cyclically across the P words. A length below 1 mixes in no key bytes
// rather than reading past the caller's buffer.
template <int Rounds>
void SetCipherKey(BasicCipherKey<Rounds>& key, int length, const uint8_t* keyBytes);

template <int Rounds>
void EncryptBlock(CipherBlock& block, const BasicCipherKey<Rounds>& key) noexcept;

template <int Rounds>
void DecryptBlock(CipherBlock& block, const BasicCipherKey<Rounds>& key) noexcept;

// CBC over `length` bytes (big-endian words). `iv` is read as the chaining
// value and rewritten with the last ciphertext block, so consecutive calls
// over pieces that are multiples of 8 bytes chain like one call. Encrypting
// writes `length` rounded up to a multiple of 8 (the last block zero-padded);
// decrypting reads whole blocks but writes only `length` bytes.
void CbcTransform(const uint8_t* input, uint8_t* output, int32_t length,
                  const CipherKey& key, uint8_t iv[8], bool encrypt) noexcept;

// CBC decryption alone (what CbcTransform does when not encrypting). Unlike
// encryption it has no chain between the block cipher calls, so it may work
// on several blocks at once.
void CbcDecrypt(const uint8_t* input, uint8_t* output, int32_t length,
                const CipherKey& key, uint8_t iv[8]) noexcept;

// One CBC chain for CbcEncryptChains: its own input, output (which may be
// the input itself), length and chaining value, as CbcTransform takes them.
struct CbcChain {
    const uint8_t* input;
    uint8_t* output;
    int32_t length;
    uint8_t* iv;  // 8 bytes, read and rewritten
};

// Encrypts independent CBC chains under one key. Each chain's output and iv
// come out exactly as CbcTransform(input, output, length, key, iv, true)
// leaves them; a single chain is latency-bound, so up to four are run
// round by round side by side and the CPU overlaps their S-box lookups.
// A chain that ends makes room for the next one in the list.
void CbcEncryptChains(const CbcChain* chains, std::size_t count, const CipherKey& key) noexcept;

// Size of the ciphertext that encrypting `length` bytes produces.
constexpr int64_t CbcOutputSize(int64_t length) noexcept {
    return (length + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
}

extern template void SetCipherKey<16>(BasicCipherKey<16>&, int, const uint8_t*);
extern template void SetCipherKey<20>(BasicCipherKey<20>&, int, const uint8_t*);
extern template void EncryptBlock<16>(CipherBlock&, const BasicCipherKey<16>&) noexcept;
extern template void EncryptBlock<20>(CipherBlock&, const BasicCipherKey<20>&) noexcept;
extern template void DecryptBlock<16>(CipherBlock&, const BasicCipherKey<16>&) noexcept;
extern template void DecryptBlock<20>(CipherBlock&, const BasicCipherKey<20>&) noexcept;

// The initial table: pi's fractional hex digits, 18 P words then 1024 S words.
const uint32_t* InitialPWords() noexcept;  // 18 words
const uint32_t* InitialSWords() noexcept;  // 1024 words

}  // namespace lockvane
