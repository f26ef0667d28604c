// The cipher's initial table must be the fractional hexadecimal digits of pi.
// The generator script gets them from Machin's formula; this test recomputes
// them another way, by Bailey-Borwein-Plouffe digit extraction, and compares
// all 18 + 1024 words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cipher/Cipher.h"

namespace lockvane {
namespace {

constexpr int kWords = 18 + 1024;

// frac(16^n * pi) = frac(4 S1(n) - 2 S4(n) - S5(n) - S6(n)), where
// Sj(n) = sum over k of 16^(n-k) / (8k + j). For k <= n the integer part of
// each term is thrown away by taking 16^(n-k) modulo 8k + j.
//
// Word w is the 8 hex digits starting at n = 8w. Instead of one modular
// power per (w, k), the loop runs over k and steps n by 8 for each word,
// multiplying the remainder by 16^8 mod (8k + j); the whole table then costs
// about 17 million multiply-and-reduce steps. Sums stay in [0, 1) in long
// double, so the error after ~8000 terms is far below the 16^-8 that eight
// digits need.
std::vector<uint32_t> PiWordsByBbp() {
    std::vector<long double> frac(kWords, 0.0L);
    const int lastN = 8 * (kWords - 1);
    const struct { int j; long double weight; } series[] = {{1, 4}, {4, -2}, {5, -1}, {6, -1}};
    for (const auto& [j, weight] : series) {
        std::vector<long double> sum(kWords, 0.0L);
        for (int k = 0; k <= lastN; ++k) {
            const uint64_t m = 8 * uint64_t(k) + j;
            // The first word whose position n = 8w reaches k, and 16^(n-k) mod m.
            const int w0 = (k + 7) / 8;
            uint64_t r = 1 % m;
            for (int e = 8 * w0 - k; e > 0; --e) r = r * 16 % m;
            uint64_t step = 1 % m;
            for (int e = 0; e < 8; ++e) step = step * 16 % m;
            const long double inv = 1.0L / (long double)m;
            for (int w = w0; w < kWords; ++w) {
                long double s = sum[w] + (long double)r * inv;
                if (s >= 1.0L) s -= 1.0L;
                sum[w] = s;
                r = r * step % m;
            }
        }
        // Terms with k > n: 16^(n-k) / m, fewer than 20 of which matter.
        for (int w = 0; w < kWords; ++w) {
            const int n = 8 * w;
            long double tail = 0.0L, scale = 1.0L / 16;
            for (int k = n + 1; k <= n + 20; ++k, scale /= 16) tail += scale / (long double)(8 * k + j);
            frac[w] += weight * (sum[w] + tail);
        }
    }
    std::vector<uint32_t> words(kWords);
    for (int w = 0; w < kWords; ++w) {
        long double f = frac[w] - std::floor(frac[w]);
        words[w] = uint32_t(std::floor(f * 4294967296.0L));
    }
    return words;
}

TEST(PiTable, InitialWordsAreTheHexDigitsOfPi) {
    const std::vector<uint32_t> pi = PiWordsByBbp();
    ASSERT_EQ(pi[0], 0x243F6A88u);  // pi = 3.243F6A88 85A308D3 ... in hex
    const uint32_t* p = InitialPWords();
    const uint32_t* s = InitialSWords();
    for (int i = 0; i < 18; ++i) EXPECT_EQ(p[i], pi[i]) << "P word " << i;
    for (int i = 0; i < 1024; ++i) EXPECT_EQ(s[i], pi[18 + i]) << "S word " << i;
}

TEST(PiTable, KeyStartsFromTheTableWithFourZeroPWords) {
    // A key of zero bytes leaves P untouched before the schedule runs, so the
    // schedule's first block is (0, 0) encrypted under the bare table; its
    // results can be checked against a table-only encryption done here.
    CipherKey bare;
    for (int i = 0; i < 18; ++i) bare.P[i] = InitialPWords()[i];
    for (int i = 18; i < 22; ++i) bare.P[i] = 0;
    for (int i = 0; i < 1024; ++i) bare.S[i / 256][i % 256] = InitialSWords()[i];
    CipherBlock first{0, 0};
    EncryptBlock(first, bare);

    const uint8_t zeros[4] = {};
    CipherKey key;
    SetCipherKey(key, 4, zeros);
    EXPECT_EQ(key.P[0], first.left);
    EXPECT_EQ(key.P[1], first.right);
}

}  // namespace
}  // namespace lockvane
