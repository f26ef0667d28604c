// Blowfish-style key schedule and block functions with a compile-time round
// count, and the big-endian CBC stream the archive format is built on.
//
// Encryption in CBC is one long dependency chain (each block needs the
// previous ciphertext), so its speed is the latency of a round: the rounds
// are unrolled at compile time, the state stays in registers and F indexes
// the S-boxes straight from the word's bytes. Decryption has no such chain
// and runs four blocks side by side; independent encryption chains (one per
// record) can be run side by side the same way.
#include "Cipher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string.h>
#include <utility>

#if defined(__GNUC__)
#define LOCKVANE_INLINE inline __attribute__((always_inline))
#else
#define LOCKVANE_INLINE inline
#endif

namespace lockvane {
namespace {

#include "PiTables.inc"

static_assert(sizeof kPiP / sizeof kPiP[0] == 18 && sizeof kPiS / sizeof kPiS[0] == 1024);

// CBC reads and writes words big-endian: byte 0 of a block is the most
// significant byte of its left word. A word-sized copy plus a byte swap is
// what these compile to best (byte-by-byte stores get merged into a long
// shift-and-or chain by GCC).
LOCKVANE_INLINE uint32_t LoadBe32(const uint8_t* p) noexcept {
#if defined(__GNUC__)
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
#else
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
#endif
}

LOCKVANE_INLINE void StoreBe32(uint8_t* p, uint32_t v) noexcept {
#if defined(__GNUC__)
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
#else
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
#endif
}

// Each byte becomes a zero-extended index into its own box, so the box's
// offset folds into the load's displacement.
LOCKVANE_INLINE uint32_t F(const uint32_t* s, uint32_t x) noexcept {
    const std::size_t a = x >> 24, b = uint8_t(x >> 16), c = uint8_t(x >> 8), d = uint8_t(x);
    return ((s[a] + s[256 + b]) ^ s[512 + c]) + s[768 + d];
}

// One pair of rounds, k counting pairs from 0. The P word is folded into
// the target half first so that only F's result waits on the other half.
template <std::size_t... K>
LOCKVANE_INLINE void EncryptRounds(uint32_t& l, uint32_t& r, const uint32_t* p, const uint32_t* s,
                                   std::index_sequence<K...>) noexcept {
    ((r = (r ^ p[2 * K + 1]) ^ F(s, l), l = (l ^ p[2 * K + 2]) ^ F(s, r)), ...);
}

template <int Rounds>
LOCKVANE_INLINE void EncryptWords(uint32_t& left, uint32_t& right, const BasicCipherKey<Rounds>& key) noexcept {
    const uint32_t* p = key.P;
    const uint32_t* s = &key.S[0][0];
    uint32_t l = left ^ p[0];
    uint32_t r = right;
    EncryptRounds(l, r, p, s, std::make_index_sequence<Rounds / 2>());
    left = r ^ p[Rounds + 1];
    right = l;
}

template <int Rounds, std::size_t... K>
LOCKVANE_INLINE void DecryptRounds(uint32_t& l, uint32_t& r, const uint32_t* p, const uint32_t* s,
                                   std::index_sequence<K...>) noexcept {
    ((r = (r ^ p[Rounds - 2 * K]) ^ F(s, l), l = (l ^ p[Rounds - 1 - 2 * K]) ^ F(s, r)), ...);
}

template <int Rounds>
LOCKVANE_INLINE void DecryptWords(uint32_t& left, uint32_t& right, const BasicCipherKey<Rounds>& key) noexcept {
    const uint32_t* p = key.P;
    const uint32_t* s = &key.S[0][0];
    uint32_t l = left ^ p[Rounds + 1];
    uint32_t r = right;
    DecryptRounds<Rounds>(l, r, p, s, std::make_index_sequence<Rounds / 2>());
    left = r ^ p[0];
    right = l;
}

// Four independent blocks, round by round, so that their S-box loads overlap.
template <int Rounds, std::size_t K>
LOCKVANE_INLINE void DecryptPair4(uint32_t& l0, uint32_t& l1, uint32_t& l2, uint32_t& l3, uint32_t& r0,
                                  uint32_t& r1, uint32_t& r2, uint32_t& r3, const uint32_t* p,
                                  const uint32_t* s) noexcept {
    const uint32_t pr = p[Rounds - 2 * K], pl = p[Rounds - 1 - 2 * K];
    r0 = (r0 ^ pr) ^ F(s, l0);
    r1 = (r1 ^ pr) ^ F(s, l1);
    r2 = (r2 ^ pr) ^ F(s, l2);
    r3 = (r3 ^ pr) ^ F(s, l3);
    l0 = (l0 ^ pl) ^ F(s, r0);
    l1 = (l1 ^ pl) ^ F(s, r1);
    l2 = (l2 ^ pl) ^ F(s, r2);
    l3 = (l3 ^ pl) ^ F(s, r3);
}

template <int Rounds, std::size_t... K>
LOCKVANE_INLINE void DecryptRounds4(uint32_t (&l)[4], uint32_t (&r)[4], const uint32_t* p, const uint32_t* s,
                                    std::index_sequence<K...>) noexcept {
    uint32_t l0 = l[0], l1 = l[1], l2 = l[2], l3 = l[3];
    uint32_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    (DecryptPair4<Rounds, K>(l0, l1, l2, l3, r0, r1, r2, r3, p, s), ...);
    l[0] = l0, l[1] = l1, l[2] = l2, l[3] = l3;
    r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3;
}


// Several CBC chains, one block each per step, round by round: each lane's
// rounds still wait on each other, but the lanes do not, so their loads and
// arithmetic fill each other's gaps. The lane arrays are indexed only by
// constants after unrolling, so they live in registers.
template <std::size_t... I>
LOCKVANE_INLINE void LanePair(uint32_t* l, uint32_t* r, uint32_t pr, uint32_t pl, const uint32_t* s,
                              std::index_sequence<I...>) noexcept {
    ((r[I] = (r[I] ^ pr) ^ F(s, l[I])), ...);
    ((l[I] = (l[I] ^ pl) ^ F(s, r[I])), ...);
}

template <std::size_t... K, std::size_t... I>
LOCKVANE_INLINE void LaneRounds(uint32_t* l, uint32_t* r, const uint32_t* p, const uint32_t* s,
                                std::index_sequence<K...>, std::index_sequence<I...> lanes) noexcept {
    (LanePair(l, r, p[2 * K + 1], p[2 * K + 2], s, lanes), ...);
}

// Encrypts `blocks` whole blocks in each of N lanes; cl/cr carry each lane's
// chaining value in and out.
template <std::size_t N, std::size_t... I>
LOCKVANE_INLINE void EncryptLanes(const uint8_t* const* in, uint8_t* const* out, uint32_t* cl, uint32_t* cr,
                                  std::size_t blocks, const CipherKey& key, std::index_sequence<I...> lanes) noexcept {
    const uint32_t* p = key.P;
    const uint32_t* s = &key.S[0][0];
    uint32_t l[N], r[N];
    ((l[I] = cl[I], r[I] = cr[I]), ...);
    const std::size_t end = blocks * 8;
    for (std::size_t off = 0; off < end; off += 8) {
        ((l[I] = (l[I] ^ LoadBe32(in[I] + off)) ^ p[0], r[I] ^= LoadBe32(in[I] + off + 4)), ...);
        LaneRounds(l, r, p, s, std::make_index_sequence<kCipherRounds / 2>(), lanes);
        // The halves swap back and the last P word goes on the left.
        ((r[I] ^= p[kCipherRounds + 1], std::swap(l[I], r[I])), ...);
        ((StoreBe32(out[I] + off, l[I]), StoreBe32(out[I] + off + 4, r[I])), ...);
    }
    ((cl[I] = l[I], cr[I] = r[I]), ...);
}

}  // namespace

void SecureWipe(void* data, std::size_t size) noexcept {
#if defined(__GLIBC__)
    // memset's speed, and the compiler may not drop it as a dead store:
    // whole buffers of plaintext are wiped after every file.
    ::explicit_bzero(data, size);
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size--) *p++ = 0;
#endif
}

const uint32_t* InitialPWords() noexcept { return kPiP; }
const uint32_t* InitialSWords() noexcept { return kPiS; }

template <int Rounds>
void EncryptBlock(CipherBlock& block, const BasicCipherKey<Rounds>& key) noexcept {
    EncryptWords(block.left, block.right, key);
}

template <int Rounds>
void DecryptBlock(CipherBlock& block, const BasicCipherKey<Rounds>& key) noexcept {
    DecryptWords(block.left, block.right, key);
}

template <int Rounds>
void SetCipherKey(BasicCipherKey<Rounds>& key, int length, const uint8_t* keyBytes) {
    using Key = BasicCipherKey<Rounds>;
    // P words past the 18 that pi's table supplies start as zero.
    for (int i = 0; i < Key::kPWords; ++i) key.P[i] = i < 18 ? kPiP[i] : 0;
    std::memcpy(key.S, kPiS, sizeof key.S);
    if (length > Key::kMaxKeyBytes) length = Key::kMaxKeyBytes;

    // The key bytes are read cyclically with one cursor over all P words, so
    // a length that is not a multiple of 4 wraps across word boundaries.
    // Callers always pass at least one byte; with none there is nothing to
    // mix in, and reading keyBytes[0] would be out of bounds.
    if (length >= 1) {
        int cursor = 0;
        for (int i = 0; i < Key::kPWords; ++i) {
            uint32_t w = 0;
            for (int b = 0; b < 4; ++b) {
                w = (w << 8) | keyBytes[cursor];
                if (++cursor == length) cursor = 0;
            }
            key.P[i] ^= w;
        }
    }

    // Rounds / 2 + 1 encryptions refill P, then 512 refill S; the block runs
    // on from one to the next and every step sees the tables as updated.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < Key::kPWords; i += 2) {
        EncryptWords(l, r, key);
        key.P[i] = l;
        key.P[i + 1] = r;
    }
    uint32_t* s = &key.S[0][0];
    for (int j = 0; j < 1024; j += 2) {
        EncryptWords(l, r, key);
        s[j] = l;
        s[j + 1] = r;
    }
    SecureWipe(&l, sizeof l);
    SecureWipe(&r, sizeof r);
}

template void SetCipherKey<16>(BasicCipherKey<16>&, int, const uint8_t*);
template void SetCipherKey<20>(BasicCipherKey<20>&, int, const uint8_t*);
template void EncryptBlock<16>(CipherBlock&, const BasicCipherKey<16>&) noexcept;
template void EncryptBlock<20>(CipherBlock&, const BasicCipherKey<20>&) noexcept;
template void DecryptBlock<16>(CipherBlock&, const BasicCipherKey<16>&) noexcept;
template void DecryptBlock<20>(CipherBlock&, const BasicCipherKey<20>&) noexcept;

void CbcTransform(const uint8_t* input, uint8_t* output, int32_t length, const CipherKey& key,
                  uint8_t iv[8], bool encrypt) noexcept {
    if (length <= 0) return;  // nothing written, iv untouched
    if (!encrypt) {
        CbcDecrypt(input, output, length, key, iv);
        return;
    }
    uint32_t cl = LoadBe32(iv), cr = LoadBe32(iv + 4);
    const int32_t whole = length & ~int32_t(7);
    for (int32_t off = 0; off < whole; off += 8) {
        cl ^= LoadBe32(input + off);
        cr ^= LoadBe32(input + off + 4);
        EncryptWords(cl, cr, key);
        StoreBe32(output + off, cl);
        StoreBe32(output + off + 4, cr);
    }
    if (const int32_t rest = length - whole) {
        // The last 1..7 bytes keep their places in a zero-filled block, and a
        // whole block is written.
        uint8_t last[8] = {};
        std::memcpy(last, input + whole, size_t(rest));
        cl ^= LoadBe32(last);
        cr ^= LoadBe32(last + 4);
        EncryptWords(cl, cr, key);
        StoreBe32(output + whole, cl);
        StoreBe32(output + whole + 4, cr);
        SecureWipe(last, sizeof last);
    }
    StoreBe32(iv, cl);
    StoreBe32(iv + 4, cr);
}

void CbcDecrypt(const uint8_t* input, uint8_t* output, int32_t length, const CipherKey& key,
                uint8_t iv[8]) noexcept {
    if (length <= 0) return;  // nothing written, iv untouched
    uint32_t cl = LoadBe32(iv), cr = LoadBe32(iv + 4);
    const int32_t whole = length & ~int32_t(7);
    int32_t off = 0;
    // Every ciphertext block is read before any output is written, so input
    // and output may be the same buffer.
    for (; off + 32 <= whole; off += 32) {
        uint32_t l[4], r[4], dl[4], dr[4];
        for (int b = 0; b < 4; ++b) {
            dl[b] = l[b] = LoadBe32(input + off + 8 * b);
            dr[b] = r[b] = LoadBe32(input + off + 8 * b + 4);
            l[b] ^= key.P[kCipherRounds + 1];
        }
        DecryptRounds4<kCipherRounds>(l, r, key.P, &key.S[0][0], std::make_index_sequence<kCipherRounds / 2>());
        StoreBe32(output + off, (r[0] ^ key.P[0]) ^ cl);
        StoreBe32(output + off + 4, l[0] ^ cr);
        for (int b = 1; b < 4; ++b) {
            StoreBe32(output + off + 8 * b, (r[b] ^ key.P[0]) ^ dl[b - 1]);
            StoreBe32(output + off + 8 * b + 4, l[b] ^ dr[b - 1]);
        }
        cl = dl[3];
        cr = dr[3];
    }
    for (; off < whole; off += 8) {
        const uint32_t dl = LoadBe32(input + off), dr = LoadBe32(input + off + 4);
        uint32_t l = dl, r = dr;
        DecryptWords(l, r, key);
        StoreBe32(output + off, l ^ cl);
        StoreBe32(output + off + 4, r ^ cr);
        cl = dl;
        cr = dr;
    }
    if (const int32_t rest = length - whole) {
        // A whole ciphertext block is read (the caller guarantees it is
        // there) but only the first `rest` plaintext bytes are written.
        const uint32_t dl = LoadBe32(input + whole), dr = LoadBe32(input + whole + 4);
        uint32_t l = dl, r = dr;
        DecryptWords(l, r, key);
        uint8_t last[8];
        StoreBe32(last, l ^ cl);
        StoreBe32(last + 4, r ^ cr);
        std::memcpy(output + whole, last, size_t(rest));
        SecureWipe(last, sizeof last);
        cl = dl;
        cr = dr;
    }
    StoreBe32(iv, cl);
    StoreBe32(iv + 4, cr);
}

void CbcEncryptChains(const CbcChain* chains, std::size_t count, const CipherKey& key) noexcept {
    constexpr std::size_t kMaxLanes = 4;
    struct Lane {
        const CbcChain* chain;
        int32_t done;   // bytes encrypted so far
        int32_t whole;  // bytes in whole blocks
    };
    Lane lanes[kMaxLanes];
    uint32_t cl[kMaxLanes], cr[kMaxLanes];
    std::size_t active = 0, next = 0;

    // A chain leaves its lane with its chaining value stored; CbcTransform
    // finishes any part block (and, for the last lane, what is left).
    auto finish = [&](std::size_t i) {
        const CbcChain& c = *lanes[i].chain;
        StoreBe32(c.iv, cl[i]);
        StoreBe32(c.iv + 4, cr[i]);
        const int32_t done = lanes[i].done;
        CbcTransform(c.input + done, c.output + done, c.length - done, key, c.iv, true);
    };

    for (;;) {
        while (active < kMaxLanes && next < count) {
            const CbcChain& c = chains[next++];
            const int32_t whole = c.length > 0 ? c.length & ~int32_t(7) : 0;
            if (whole == 0) {
                // Nothing to share: at most one part block, or nothing at all.
                CbcTransform(c.input, c.output, c.length, key, c.iv, true);
                continue;
            }
            lanes[active] = {&c, 0, whole};
            cl[active] = LoadBe32(c.iv);
            cr[active] = LoadBe32(c.iv + 4);
            ++active;
        }
        if (active == 0) return;
        if (active == 1) {
            // No other chain left to overlap with.
            finish(0);
            return;
        }

        // Every lane runs as many blocks as the shortest has left.
        int32_t step = lanes[0].whole - lanes[0].done;
        for (std::size_t i = 1; i < active; ++i) step = std::min(step, lanes[i].whole - lanes[i].done);
        const uint8_t* in[kMaxLanes];
        uint8_t* out[kMaxLanes];
        for (std::size_t i = 0; i < active; ++i) {
            in[i] = lanes[i].chain->input + lanes[i].done;
            out[i] = lanes[i].chain->output + lanes[i].done;
        }
        const std::size_t blocks = std::size_t(step) / 8;
        switch (active) {
        case 2: EncryptLanes<2>(in, out, cl, cr, blocks, key, std::make_index_sequence<2>()); break;
        case 3: EncryptLanes<3>(in, out, cl, cr, blocks, key, std::make_index_sequence<3>()); break;
        default: EncryptLanes<4>(in, out, cl, cr, blocks, key, std::make_index_sequence<4>()); break;
        }

        // Finished lanes hand their place to the last one.
        for (std::size_t i = 0; i < active;) {
            lanes[i].done += step;
            if (lanes[i].done < lanes[i].whole) {
                ++i;
                continue;
            }
            finish(i);
            --active;
            if (i != active) {
                lanes[i] = lanes[active];
                cl[i] = cl[active];
                cr[i] = cr[active];  // looked at next, its step not yet counted
            }
        }
    }
}

}  // namespace lockvane
