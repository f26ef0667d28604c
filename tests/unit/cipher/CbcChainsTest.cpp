// Several CBC chains encrypted together must give, byte for byte and iv for
// iv, what encrypting each chain on its own gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher/Cipher.h"

namespace lockvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Seeded, so the same seed gives the same bytes; this makes two MakeChains calls with one seed
// produce identical twins.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

CipherKey MakeKey(const std::string& text) {
    CipherKey key;
    SetCipherKey(key, int(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
    return key;
}

// The iv is advanced in place by each transform, so after a run it holds the chain's last
// ciphertext block.
struct Chain {
    Bytes input;
    Bytes output;
    uint8_t iv[8];
};

// `lengths` chains with distinct data and ivs; the output buffers are
// filled with a marker so that bytes written past the padded length show.
std::vector<Chain> MakeChains(const std::vector<int32_t>& lengths, uint32_t seed) {
    std::vector<Chain> chains(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        chains[i].input = RandomBytes(size_t(lengths[i]), seed + uint32_t(i));
        // Room for the padded length plus 16 guard bytes.
        chains[i].output.assign(size_t(CbcOutputSize(lengths[i])) + 16, 0xA5);
        // The iv's seed differs from every data seed used here.
        Bytes iv = RandomBytes(8, seed * 31 + uint32_t(i));
        std::memcpy(chains[i].iv, iv.data(), 8);
    }
    return chains;
}

// Builds CbcChain views over the chains. In place copies the input into the output buffer and
// points both ends at it, and the extra room is filled with the marker as in MakeChains.
std::vector<CbcChain> Views(std::vector<Chain>& chains, bool inPlace = false) {
    std::vector<CbcChain> views;
    for (Chain& c : chains) {
        if (inPlace) {
            c.output = c.input;
            c.output.resize(size_t(CbcOutputSize(int64_t(c.input.size()))) + 16, 0xA5);
        }
        views.push_back({inPlace ? c.output.data() : c.input.data(), c.output.data(), int32_t(c.input.size()), c.iv});
    }
    return views;
}

// Runs one twin through CbcEncryptChains and the other chain by chain through CbcTransform, then
// compares the whole output buffers, guard bytes included, and the final ivs.
void ExpectSameAsOneByOne(const std::vector<int32_t>& lengths, uint32_t seed) {
    const CipherKey key = MakeKey("chains " + std::to_string(seed));
    std::vector<Chain> together = MakeChains(lengths, seed);
    std::vector<Chain> alone = MakeChains(lengths, seed);
    std::vector<CbcChain> views = Views(together);
    CbcEncryptChains(views.data(), views.size(), key);
    for (size_t i = 0; i < lengths.size(); ++i) {
        CbcTransform(alone[i].input.data(), alone[i].output.data(), lengths[i], key, alone[i].iv, true);
        SCOPED_TRACE("chain " + std::to_string(i) + " of " + std::to_string(lengths.size()) + ", length " +
                     std::to_string(lengths[i]));
        EXPECT_EQ(together[i].output, alone[i].output);
        EXPECT_EQ(0, std::memcmp(together[i].iv, alone[i].iv, 8));
    }
}

// Zero, part-block, whole-block and multi-piece lengths, eleven in all.
const std::vector<int32_t> kLengths = {0, 8, 13, 1024, 1037, 65536 + 5, 7, 16, 65536, 1, 4096 + 3};

TEST(CbcEncryptChains, EveryCountAndMixOfLengthsMatchesOneChainAtATime) {
    // Rotations of the table give every length every position, so lanes
    // end in every order (and zero and part-block chains sit between them).
    uint32_t seed = 1;
    for (size_t n = 1; n <= 4; ++n) {
        for (size_t start = 0; start < kLengths.size(); ++start) {
            std::vector<int32_t> lengths;
            // Indices step by 3 through the 11 entries; for n = 3 and start = 9 they are 9, 1 and
            // 4, giving lengths 1, 8 and 1037.
            for (size_t i = 0; i < n; ++i) lengths.push_back(kLengths[(start + i * 3) % kLengths.size()]);
            // A fresh seed for each mix, 44 mixes in all.
            ExpectSameAsOneByOne(lengths, seed++);
        }
    }
}

TEST(CbcEncryptChains, MoreChainsThanLanesRefillAsTheyEnd) {
    ExpectSameAsOneByOne(kLengths, 77);
    ExpectSameAsOneByOne({24, 24, 24, 24, 24, 24, 24, 24, 24}, 78);  // all lanes end at once
    // One long chain beside six 8-byte chains, then a 1037, two zeros and a 13, so short chains
    // end while the long one is still running.
    ExpectSameAsOneByOne({65536 + 5, 8, 8, 8, 8, 8, 8, 1037, 0, 0, 13}, 79);
}

TEST(CbcEncryptChains, RandomLengthsMatchOneChainAtATime) {
    // A fixed seed keeps the rounds the same on every run.
    std::mt19937 rng(2024);
    for (int round = 0; round < 40; ++round) {
        // One to seven chains, each with a length below 40 or below 9000, chosen about evenly.
        std::vector<int32_t> lengths(1 + rng() % 7);
        for (int32_t& n : lengths) n = int32_t(rng() % (rng() % 2 ? 40 : 9000));
        ExpectSameAsOneByOne(lengths, 1000 + uint32_t(round));
    }
}

TEST(CbcEncryptChains, ZeroLengthLeavesIvAndOutputAlone) {
    const CipherKey key = MakeKey("zero");
    std::vector<Chain> chains = MakeChains({0, 0, 1024}, 5);
    uint8_t iv0[8];
    std::memcpy(iv0, chains[0].iv, 8);
    std::vector<CbcChain> views = Views(chains);
    // A negative length, expected to be treated like zero.
    views[1].length = -3;
    CbcEncryptChains(views.data(), views.size(), key);
    // The zero-length chain keeps its iv, and neither short chain's output is touched; the 16
    // marker bytes are their whole buffer because CbcOutputSize(0) is 0.
    EXPECT_EQ(0, std::memcmp(iv0, chains[0].iv, 8));
    EXPECT_EQ(Bytes(16, 0xA5), chains[0].output);
    EXPECT_EQ(Bytes(16, 0xA5), chains[1].output);
}

TEST(CbcEncryptChains, CallsChainThroughTheIvLikeOneCall) {
    // The record writer encrypts a stream in pieces that are whole blocks;
    // splitting every chain at such a point must not change anything.
    const CipherKey key = MakeKey("pieces");
    const std::vector<int32_t> lengths = {1037, 65536 + 5, 13, 4096, 8};
    // Every first piece is whole 8-byte blocks; the last chain's 0 puts all of its data in the
    // second call.
    const std::vector<int32_t> firstPiece = {512, 8192, 8, 4096, 0};
    std::vector<Chain> chains = MakeChains(lengths, 9);
    std::vector<Chain> whole = MakeChains(lengths, 9);
    std::vector<CbcChain> first, second;
    for (size_t i = 0; i < chains.size(); ++i) {
        Chain& c = chains[i];
        first.push_back({c.input.data(), c.output.data(), firstPiece[i], c.iv});
        // Both calls share the chain's iv buffer, so the second call continues from the first
        // call's last block.
        second.push_back({c.input.data() + firstPiece[i], c.output.data() + firstPiece[i],
                          lengths[i] - firstPiece[i], c.iv});
    }
    CbcEncryptChains(first.data(), first.size(), key);
    CbcEncryptChains(second.data(), second.size(), key);
    for (size_t i = 0; i < chains.size(); ++i) {
        CbcTransform(whole[i].input.data(), whole[i].output.data(), lengths[i], key, whole[i].iv, true);
        SCOPED_TRACE("chain " + std::to_string(i));
        EXPECT_EQ(whole[i].output, chains[i].output);
        EXPECT_EQ(0, std::memcmp(whole[i].iv, chains[i].iv, 8));
    }
}

TEST(CbcEncryptChains, InPlaceGivesTheSameCiphertext) {
    const CipherKey key = MakeKey("in place");
    const std::vector<int32_t> lengths = {1037, 13, 65536 + 5, 1024};
    std::vector<Chain> inPlace = MakeChains(lengths, 11);
    std::vector<Chain> apart = MakeChains(lengths, 11);
    // Views copies each input into its output buffer and encrypts it there.
    std::vector<CbcChain> views = Views(inPlace, true);
    CbcEncryptChains(views.data(), views.size(), key);
    for (size_t i = 0; i < lengths.size(); ++i) {
        CbcTransform(apart[i].input.data(), apart[i].output.data(), lengths[i], key, apart[i].iv, true);
        EXPECT_EQ(apart[i].output, inPlace[i].output) << "chain " << i;
    }
}

TEST(CbcEncryptChains, DecryptsBackWithTheStream) {
    const CipherKey key = MakeKey("round trip");
    std::vector<Chain> chains = MakeChains({1037, 2048, 13}, 21);
    std::vector<Bytes> ivs;
    // The starting ivs are saved before encryption, which advances them.
    for (Chain& c : chains) ivs.emplace_back(c.iv, c.iv + 8);
    std::vector<CbcChain> views = Views(chains);
    CbcEncryptChains(views.data(), views.size(), key);
    for (size_t i = 0; i < chains.size(); ++i) {
        Bytes plain(chains[i].input.size());
        // Decrypting with the input's length writes only that many bytes, dropping the zero
        // padding.
        CbcTransform(chains[i].output.data(), plain.data(), int32_t(plain.size()), key, ivs[i].data(), false);
        EXPECT_EQ(chains[i].input, plain) << "chain " << i;
    }
}

}  // namespace
}  // namespace lockvane
