// Blowfish-style key schedule and block functions with a compile-time round
// count, and the big-endian CBC stream the archive format is built on.
#include "Cipher.h"

#include <cstring>

namespace lockvane {
namespace {

#include "PiTables.inc"

inline uint32_t LoadBe32(const uint8_t* p) noexcept {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) noexcept {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

template <int Rounds>
inline uint32_t F(const BasicCipherKey<Rounds>& k, uint32_t x) noexcept {
    return ((k.S[0][x >> 24] + k.S[1][(x >> 16) & 0xFF]) ^ k.S[2][(x >> 8) & 0xFF]) + k.S[3][x & 0xFF];
}

}  // namespace

void SecureWipe(void* data, std::size_t size) noexcept {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size--) *p++ = 0;
}

const uint32_t* InitialPWords() noexcept { return kPiP; }
const uint32_t* InitialSWords() noexcept { return kPiS; }

template <int Rounds>
void EncryptBlock(CipherBlock& block, const BasicCipherKey<Rounds>& key) noexcept {
    uint32_t l = block.left ^ key.P[0];
    uint32_t r = block.right;
    for (int i = 1; i <= Rounds; i += 2) {
        r ^= key.P[i] ^ F(key, l);
        l ^= key.P[i + 1] ^ F(key, r);
    }
    block.left = r ^ key.P[Rounds + 1];
    block.right = l;
}

template <int Rounds>
void DecryptBlock(CipherBlock& block, const BasicCipherKey<Rounds>& key) noexcept {
    uint32_t l = block.left ^ key.P[Rounds + 1];
    uint32_t r = block.right;
    for (int i = 1; i <= Rounds; i += 2) {
        r ^= key.P[Rounds + 1 - i] ^ F(key, l);
        l ^= key.P[Rounds - i] ^ F(key, r);
    }
    block.left = r ^ key.P[0];
    block.right = l;
}

template <int Rounds>
void SetCipherKey(BasicCipherKey<Rounds>& key, int length, const uint8_t* keyBytes) {
    using Key = BasicCipherKey<Rounds>;
    // P words past the 18 that pi's table supplies start as zero.
    for (int i = 0; i < Key::kPWords; ++i) key.P[i] = i < 18 ? kPiP[i] : 0;
    std::memcpy(key.S, kPiS, sizeof key.S);
    if (length > Key::kMaxKeyBytes) length = Key::kMaxKeyBytes;
    if (length < 1) length = 1;  // callers never pass less; keep the cursor sane

    int cursor = 0;
    for (int i = 0; i < Key::kPWords; ++i) {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b) {
            w = (w << 8) | keyBytes[cursor];
            if (++cursor == length) cursor = 0;
        }
        key.P[i] ^= w;
    }

    CipherBlock block{0, 0};
    for (int i = 0; i < Key::kPWords; i += 2) {
        EncryptBlock(block, key);
        key.P[i] = block.left;
        key.P[i + 1] = block.right;
    }
    uint32_t* s = &key.S[0][0];
    for (int j = 0; j < 1024; j += 2) {
        EncryptBlock(block, key);
        s[j] = block.left;
        s[j + 1] = block.right;
    }
    SecureWipe(&block, sizeof block);
}

template void SetCipherKey<16>(BasicCipherKey<16>&, int, const uint8_t*);
template void SetCipherKey<20>(BasicCipherKey<20>&, int, const uint8_t*);
template void EncryptBlock<16>(CipherBlock&, const BasicCipherKey<16>&) noexcept;
template void EncryptBlock<20>(CipherBlock&, const BasicCipherKey<20>&) noexcept;
template void DecryptBlock<16>(CipherBlock&, const BasicCipherKey<16>&) noexcept;
template void DecryptBlock<20>(CipherBlock&, const BasicCipherKey<20>&) noexcept;

void CbcTransform(const uint8_t* input, uint8_t* output, int32_t length, const CipherKey& key,
                  uint8_t iv[8], bool encrypt) noexcept {
    if (length <= 0) return;
    if (!encrypt) {
        CbcDecrypt(input, output, length, key, iv);
        return;
    }
    CipherBlock c{LoadBe32(iv), LoadBe32(iv + 4)};
    int32_t whole = length & ~int32_t(7);
    for (int32_t off = 0; off < whole; off += 8) {
        c.left ^= LoadBe32(input + off);
        c.right ^= LoadBe32(input + off + 4);
        EncryptBlock(c, key);
        StoreBe32(output + off, c.left);
        StoreBe32(output + off + 4, c.right);
    }
    if (int32_t rest = length - whole) {
        uint8_t last[8] = {};
        std::memcpy(last, input + whole, size_t(rest));
        c.left ^= LoadBe32(last);
        c.right ^= LoadBe32(last + 4);
        EncryptBlock(c, key);
        StoreBe32(output + whole, c.left);
        StoreBe32(output + whole + 4, c.right);
        SecureWipe(last, sizeof last);
    }
    StoreBe32(iv, c.left);
    StoreBe32(iv + 4, c.right);
}

void CbcDecrypt(const uint8_t* input, uint8_t* output, int32_t length, const CipherKey& key,
                uint8_t iv[8]) noexcept {
    if (length <= 0) return;
    CipherBlock c{LoadBe32(iv), LoadBe32(iv + 4)};
    int32_t whole = length & ~int32_t(7);
    for (int32_t off = 0; off < whole; off += 8) {
        CipherBlock d{LoadBe32(input + off), LoadBe32(input + off + 4)};
        CipherBlock p = d;
        DecryptBlock(p, key);
        StoreBe32(output + off, p.left ^ c.left);
        StoreBe32(output + off + 4, p.right ^ c.right);
        c = d;
    }
    if (int32_t rest = length - whole) {
        CipherBlock d{LoadBe32(input + whole), LoadBe32(input + whole + 4)};
        CipherBlock p = d;
        DecryptBlock(p, key);
        uint8_t last[8];
        StoreBe32(last, p.left ^ c.left);
        StoreBe32(last + 4, p.right ^ c.right);
        std::memcpy(output + whole, last, size_t(rest));
        SecureWipe(last, sizeof last);
        c = d;
    }
    StoreBe32(iv, c.left);
    StoreBe32(iv + 4, c.right);
}

}  // namespace lockvane
