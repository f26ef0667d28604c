// Known answers and properties of the block cipher, its key schedule and the
// CBC stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cipher/Cipher.h"

namespace lockvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Two hex digits make each byte; an odd trailing digit is ignored.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads four bytes as a big-endian word, the order the cipher's words take in CBC here.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Writes v big-endian, the inverse of Be32.
void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Builds the key schedule from raw bytes; CipherKey is the 20-round form that the frozen answers
// pin.
CipherKey MakeKey(const Bytes& bytes) {
    CipherKey key;
    SetCipherKey(key, int(bytes.size()), bytes.data());
    return key;
}

CipherKey MakeKey(const std::string& text) { return MakeKey(Bytes(text.begin(), text.end())); }

// Compares every byte of the expanded key, P and S tables alike, so any difference in the schedule
// shows.
bool SameKey(const CipherKey& a, const CipherKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// CBC written out block by block from the cipher's definition (big-endian
// words, zero-filled last block, partial tail written short), using only
// EncryptBlock/DecryptBlock: the reference the optimised stream must match.
Bytes ReferenceCbc(const Bytes& in, int32_t length, const CipherKey& key, const uint8_t ivIn[8], bool encrypt,
                   uint8_t ivOut[8]) {
    // Encryption writes whole padded blocks; decryption writes exactly length bytes.
    Bytes out(size_t(encrypt ? CbcOutputSize(length) : length));
    // The chaining value starts as the iv read big-endian.
    uint32_t cl = Be32(ivIn), cr = Be32(ivIn + 4);
    for (int32_t off = 0; off < length; off += 8) {
        uint8_t block[8] = {};
        // When encrypting, a short last block is zero-filled; decrypting always reads 8 bytes, so
        // its input must hold whole blocks.
        const int32_t n = encrypt ? std::min<int32_t>(8, length - off) : 8;
        std::memcpy(block, in.data() + off, size_t(n));
        CipherBlock b{Be32(block), Be32(block + 4)};
        if (encrypt) {
            // The previous ciphertext block is XORed in before encryption.
            b.left ^= cl, b.right ^= cr;
            EncryptBlock(b, key);
            cl = b.left, cr = b.right;
            PutBe32(out.data() + off, b.left);
            PutBe32(out.data() + off + 4, b.right);
        } else {
            // The ciphertext is kept so that it can chain into the next block after this one is
            // decrypted.
            const CipherBlock d = b;
            DecryptBlock(b, key);
            uint8_t plain[8];
            PutBe32(plain, b.left ^ cl);
            PutBe32(plain + 4, b.right ^ cr);
            // Only the bytes still due are written, so a 13-byte decrypt ends mid-block.
            std::memcpy(out.data() + off, plain, size_t(std::min<int32_t>(8, length - off)));
            cl = d.left, cr = d.right;
        }
    }
    // The iv handed back is the last ciphertext block, in both directions.
    PutBe32(ivOut, cl);
    PutBe32(ivOut + 4, cr);
    return out;
}

// Runs CbcTransform into a buffer with guard bytes after the room the caller
// is expected to provide, and checks the guard is untouched.
Bytes Cbc(const Bytes& in, int32_t length, const CipherKey& key, uint8_t iv[8], bool encrypt) {
    // The room is the padded size for encryption and the exact length for decryption.
    const size_t room = size_t(encrypt ? CbcOutputSize(length) : length);
    Bytes out(room + 16, 0xA5);
    CbcTransform(in.data(), out.data(), length, key, iv, encrypt);
    // Every byte past the room must still hold the marker.
    for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "wrote past " << room << " bytes";
    // Drops the guard bytes before returning.
    out.resize(room);
    return out;
}

// ---------------------------------------------------------------------------
// The unmodified 16-round form against published Blowfish vectors.

struct PublishedVector {
    // Key, plaintext and ciphertext as big-endian hex strings.
    const char* key;
    const char* plain;
    const char* cipher;
};

// Eric Young's Blowfish test vectors (ECB, 8-byte keys), as published with the
// algorithm at schneier.com/code/vectors.txt; bytes big-endian as in CBC.
const PublishedVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

TEST(Blowfish16, MatchesPublishedVectors) {
    for (const auto& v : kEcbVectors) {
        const Bytes key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        // BasicCipherKey<16> is the 16-round form that the published vectors check.
        BasicCipherKey<16> k;
        SetCipherKey(k, int(key.size()), key.data());
        CipherBlock b{Be32(plain.data()), Be32(plain.data() + 4)};
        EncryptBlock(b, k);
        EXPECT_EQ(b.left, Be32(cipher.data())) << "key " << v.key;
        EXPECT_EQ(b.right, Be32(cipher.data() + 4)) << "key " << v.key;
        // Decrypting the result must give the plaintext back.
        DecryptBlock(b, k);
        EXPECT_EQ(b.left, Be32(plain.data())) << "key " << v.key;
        EXPECT_EQ(b.right, Be32(plain.data() + 4)) << "key " << v.key;
    }
}

// The same set's variable-length key test: plaintext FEDCBA9876543210 under
// the first n bytes of F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677. Key
// lengths that are not a multiple of 4 exercise the cyclic key reading.
TEST(Blowfish16, MatchesPublishedVariableLengthKeyVectors) {
    // Cut to its first n bytes for each n from 1 to 24.
    const Bytes key = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const char* expected[24] = {
        "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
        "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
        "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
        "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
        "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
    };
    for (int n = 1; n <= 24; ++n) {
        BasicCipherKey<16> k;
        // Only the first n bytes are passed, so the key schedule reads those n bytes cyclically.
        SetCipherKey(k, n, key.data());
        CipherBlock b{0xFEDCBA98, 0x76543210};
        EncryptBlock(b, k);
        const Bytes c = FromHex(expected[n - 1]);
        EXPECT_EQ(b.left, Be32(c.data())) << "key length " << n;
        EXPECT_EQ(b.right, Be32(c.data() + 4)) << "key length " << n;
    }
}

// ---------------------------------------------------------------------------
// The 20-round form: frozen answers.
//
// Made by this implementation once the 16-round form above matched the
// published Blowfish vectors and the initial table matched pi (PiTableTest),
// and spot-checked against a separate straight-from-the-description model
// written for the purpose. They pin the archive format: any change here
// makes existing archives unreadable.

Bytes PatternKey(size_t n) {
    // Byte i is i * 29 + 1 cut to 8 bits; for example, byte 9 is 262 mod 256 = 6.
    Bytes k(n);
    for (size_t i = 0; i < n; ++i) k[i] = uint8_t(i * 29 + 1);
    return k;
}

TEST(Cipher20, FrozenBlockAnswers) {
    const struct {
        const char* what;
        Bytes key;
        uint32_t inL, inR, outL, outR;
    } cases[] = {
        {"6-byte passphrase, zero block", Bytes{'s', 'e', 'c', 'r', 'e', 't'}, 0, 0, 0xFD246C36, 0x545A1DB2},
        {"6-byte passphrase", Bytes{'s', 'e', 'c', 'r', 'e', 't'}, 0x01234567, 0x89ABCDEF, 0x9DC3A206, 0x84E3B10C},
        {"1-byte key", Bytes{0x5A}, 0xFFFFFFFF, 0xFFFFFFFF, 0x71F32EFB, 0xA364CA02},
        {"8-byte key", FromHex("0123456789ABCDEF"), 0xFEDCBA98, 0x76543210, 0x7DC93B9C, 0x5BFAB5A5},
        {"88-byte key, zero block", PatternKey(88), 0, 0, 0x28ED3E46, 0x7AFD28EF},
        {"88-byte key", PatternKey(88), 0x243F6A88, 0x85A308D3, 0xD03C6AA8, 0x55A8824B},
        {"100-byte key, cut to 88", PatternKey(100), 0x243F6A88, 0x85A308D3, 0xD03C6AA8, 0x55A8824B},
    };
    // The 100-byte case expects the 88-byte key's answer, because bytes past 88 do not count.
    for (const auto& c : cases) {
        const CipherKey key = MakeKey(c.key);
        CipherBlock b{c.inL, c.inR};
        EncryptBlock(b, key);
        EXPECT_EQ(b.left, c.outL) << c.what;
        EXPECT_EQ(b.right, c.outR) << c.what;
    }
}

// FNV-1a, only to pin a long output in one number.
uint64_t Fnv1a64(const Bytes& data) {
    // The standard 64-bit FNV-1a offset basis and prime.
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : data) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

TEST(Cipher20, FrozenCbcAnswers) {
    const CipherKey key = MakeKey(std::string("passphrase"));

    uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string hello = "Hello, world!";
    // 13 bytes encrypt to 16, and the iv ends as the last ciphertext block, the second half of
    // out13.
    const Bytes out13 = Cbc(Bytes(hello.begin(), hello.end()), 13, key, iv, true);
    EXPECT_EQ(out13, FromHex("18AB724CB2F398AFAA02A0F40962DA12"));
    EXPECT_EQ(Bytes(iv, iv + 8), FromHex("AA02A0F40962DA12"));

    Bytes in(1037);
    // Byte i is i * 7 + 3 cut to 8 bits.
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 3);
    uint8_t iv2[8] = {};
    const Bytes out = Cbc(in, 1037, key, iv2, true);
    // 1037 bytes round up to 1040.
    ASSERT_EQ(out.size(), 1040u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), FromHex("6AC7BD573971EDB2F509A940828AF3A8"));
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), FromHex("5C05707251E8496D"));
    EXPECT_EQ(Bytes(iv2, iv2 + 8), FromHex("5C05707251E8496D"));
    // One hash pins all 1040 bytes.
    EXPECT_EQ(Fnv1a64(out), 0x1EF8FD93A8C4FAB3ull);
}

// ---------------------------------------------------------------------------
// Key schedule properties.

// The schedule's steps after the key bytes are mixed in, written out from
// the definition: 11 encryptions refill P, then 512 refill S, one block
// running through all of them.
CipherKey ScheduleFromMixedP(const uint32_t (&mixedP)[22]) {
    // Starts from the mixed P words and the initial S tables. One block, starting at zero, is then
    // encrypted again and again under the tables while they are being replaced.
    CipherKey key;
    std::memcpy(key.P, mixedP, sizeof key.P);
    for (int i = 0; i < 1024; ++i) key.S[i / 256][i % 256] = InitialSWords()[i];
    CipherBlock b{0, 0};
    // 11 encryptions give the 22 P words, two per block.
    for (int i = 0; i < 22; i += 2) {
        EncryptBlock(b, key);
        key.P[i] = b.left;
        key.P[i + 1] = b.right;
    }
    // 512 encryptions give the 1024 S words; j / 256 picks the table and j % 256 picks the entry.
    for (int j = 0; j < 1024; j += 2) {
        EncryptBlock(b, key);
        key.S[j / 256][j % 256] = b.left;
        key.S[(j + 1) / 256][(j + 1) % 256] = b.right;
    }
    return key;
}

TEST(CipherKeySchedule, SixByteKeyWrapsAcrossWords) {
    // "abcdef" read cyclically: word 0 is abcd, word 1 is efab, word 2 is
    // cdef, and the pattern repeats every three words. Words 18..21 start as 0.
    const uint32_t cycle[3] = {0x61626364, 0x65666162, 0x63646566};
    uint32_t mixed[22];
    for (int i = 0; i < 22; ++i) mixed[i] = (i < 18 ? InitialPWords()[i] : 0) ^ cycle[i % 3];
    EXPECT_TRUE(SameKey(MakeKey(std::string("abcdef")), ScheduleFromMixedP(mixed)));
}

TEST(CipherKeySchedule, EightyEightByteKeyFillsEveryPWordOnce) {
    const Bytes k = PatternKey(88);
    uint32_t mixed[22];
    // 88 bytes are 22 words of 4, so each P word takes exactly its own four key bytes and none
    // wraps.
    for (int i = 0; i < 22; ++i) mixed[i] = (i < 18 ? InitialPWords()[i] : 0) ^ Be32(k.data() + 4 * i);
    EXPECT_TRUE(SameKey(MakeKey(k), ScheduleFromMixedP(mixed)));
}

TEST(CipherKeySchedule, KeyLongerThan88BytesEqualsItsFirst88) {
    const Bytes k = RandomBytes(200, 7);
    const CipherKey cut = MakeKey(Bytes(k.begin(), k.begin() + 88));
    // Every length from 89 to 200 gives the same schedule as the first 88 bytes alone.
    for (size_t n : {89u, 92u, 100u, 200u}) EXPECT_TRUE(SameKey(MakeKey(Bytes(k.begin(), k.begin() + n)), cut)) << n;
    // ...and byte 88 is the first one that does not count, byte 87 the last that does.
    EXPECT_FALSE(SameKey(MakeKey(Bytes(k.begin(), k.begin() + 87)), cut));
}

TEST(CipherKeySchedule, RepeatedKeyEqualsItsPeriod) {
    // A 4-byte key and the same 4 bytes twice read the same cyclic stream.
    EXPECT_TRUE(SameKey(MakeKey(FromHex("DEADBEEF")), MakeKey(FromHex("DEADBEEFDEADBEEF"))));
    EXPECT_TRUE(SameKey(MakeKey(std::string("abcdef")), MakeKey(std::string("abcdefabcdefabcdef"))));
    // A 7-byte key is not a repetition of a 6-byte one.
    EXPECT_FALSE(SameKey(MakeKey(std::string("abcdef")), MakeKey(std::string("abcdefa"))));
}

// ---------------------------------------------------------------------------
// Block and CBC properties.

TEST(CipherBlocks, DecryptInvertsEncryptForManyBlocks) {
    const CipherKey key20 = MakeKey(std::string("block inverse"));
    BasicCipherKey<16> key16;
    SetCipherKey(key16, 6, reinterpret_cast<const uint8_t*>("secret"));
    std::mt19937 rng(1);
    // The all-zero, all-one and single-bit edge blocks come before 20000 random ones.
    std::vector<CipherBlock> blocks = {{0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0xFFFFFFFF}, {0x80000000, 1}};
    for (int i = 0; i < 20000; ++i) blocks.push_back({uint32_t(rng()), uint32_t(rng())});
    for (const CipherBlock& original : blocks) {
        CipherBlock b = original;
        EncryptBlock(b, key20);
        // No block here may encrypt to itself.
        EXPECT_FALSE(b.left == original.left && b.right == original.right);
        DecryptBlock(b, key20);
        ASSERT_TRUE(b.left == original.left && b.right == original.right) << original.left << " " << original.right;
        // The 16-round form is checked the same way on the same blocks.
        EncryptBlock(b, key16);
        DecryptBlock(b, key16);
        ASSERT_TRUE(b.left == original.left && b.right == original.right) << original.left << " " << original.right;
    }
}

class CbcLengths : public ::testing::TestWithParam<int32_t> {};

// n runs over 0..40 and 1016..1032, covering both sides of the 8-byte block and of 1024.
TEST_P(CbcLengths, MatchesReferenceAndRoundTrips) {
    const int32_t n = GetParam();
    const CipherKey key = MakeKey(std::string("round trip key"));
    const Bytes plain = RandomBytes(size_t(n), uint32_t(n) + 100);
    const uint8_t start[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

    uint8_t ivEnc[8], refIvEnc[8];
    std::memcpy(ivEnc, start, 8);
    // Encryption writes CbcOutputSize(n) bytes and must equal the block-by-block reference, iv
    // included.
    const Bytes cipher = Cbc(plain, n, key, ivEnc, true);
    EXPECT_EQ(cipher.size(), size_t(CbcOutputSize(n)));
    EXPECT_EQ(cipher, ReferenceCbc(plain, n, key, start, true, refIvEnc));
    EXPECT_EQ(0, std::memcmp(ivEnc, refIvEnc, 8));

    uint8_t ivDec[8], refIvDec[8];
    std::memcpy(ivDec, start, 8);
    // Decryption reads the padded ciphertext but writes only n bytes.
    const Bytes back = Cbc(cipher, n, key, ivDec, false);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(back, ReferenceCbc(cipher, n, key, start, false, refIvDec));
    EXPECT_EQ(0, std::memcmp(ivDec, refIvDec, 8));
    // With n = 0 no block is processed, and both ivs stay at start.
    if (n > 0) {
        EXPECT_EQ(0, std::memcmp(ivDec, ivEnc, 8)) << "both ends chain on the last ciphertext block";
    }

    // In place (output == input) gives the same bytes both ways.
    Bytes inPlace = plain;
    // Working in place needs the padded room in the buffer itself.
    inPlace.resize(size_t(CbcOutputSize(n)), 0);
    uint8_t iv[8];
    std::memcpy(iv, start, 8);
    CbcTransform(inPlace.data(), inPlace.data(), n, key, iv, true);
    EXPECT_EQ(inPlace, cipher);
    std::memcpy(iv, start, 8);
    // CbcDecrypt is given the padded size, which is whole blocks, and the tail is cut back to n
    // afterwards.
    CbcDecrypt(inPlace.data(), inPlace.data(), int32_t(inPlace.size()), key, iv);
    inPlace.resize(size_t(n));
    EXPECT_EQ(inPlace, plain);
}

std::vector<int32_t> RoundTripLengths() {
    std::vector<int32_t> lengths;
    for (int32_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (int32_t n = 1016; n <= 1032; ++n) lengths.push_back(n);
    return lengths;
}

INSTANTIATE_TEST_SUITE_P(AroundBlockAndPieceSizes, CbcLengths, ::testing::ValuesIn(RoundTripLengths()));

TEST(Cbc, PiecesChainedThroughIvEqualOneCall) {
    const CipherKey key = MakeKey(std::string("piecewise"));
    const Bytes plain = RandomBytes(4096 + 13, 3);
    const int32_t total = int32_t(plain.size());
    uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    uint8_t ivWhole[8];
    std::memcpy(ivWhole, iv, 8);
    // One-call encryption of all 4109 bytes, to compare the pieces against.
    const Bytes whole = Cbc(plain, total, key, ivWhole, true);

    // 1024-byte pieces as the archive writer feeds them, then single splits
    // at offsets around the four-block grouping of decryption.
    std::vector<std::vector<int32_t>> splits = {{1024, 2048, 3072, 4096}};
    // Each cut is a multiple of 8, so every piece but the last is whole blocks; the chain buffer
    // carries the iv from one call to the next.
    for (int32_t at : {8, 16, 24, 32, 40, 1016, 1024, 1032, 4096}) splits.push_back({at});
    for (const auto& cuts : splits) {
        for (bool encrypt : {true, false}) {
            const Bytes& in = encrypt ? plain : whole;
            const Bytes& expected = encrypt ? whole : plain;
            // 8 spare bytes beyond the 4112-byte padded size.
            Bytes out(whole.size() + 8);
            uint8_t chain[8];
            std::memcpy(chain, iv, 8);
            int32_t from = 0;
            for (size_t i = 0; i <= cuts.size(); ++i) {
                const int32_t to = i < cuts.size() ? cuts[i] : total;
                // A decrypt piece that ends at total reads the whole padded last block from whole,
                // which holds it.
                CbcTransform(in.data() + from, out.data() + from, to - from, key, chain, encrypt);
                from = to;
            }
            out.resize(expected.size());
            EXPECT_EQ(out, expected) << (encrypt ? "encrypt" : "decrypt") << " split at " << cuts[0];
            // Both directions end with the iv that the one-call encryption left.
            EXPECT_EQ(0, std::memcmp(chain, ivWhole, 8));
        }
    }
}

TEST(Cbc, ThirteenBytesEncryptAsZeroPaddedSixteen) {
    const CipherKey key = MakeKey(std::string("padding"));
    const Bytes data = RandomBytes(13, 5);
    Bytes padded = data;
    // The 13 bytes followed by three zero bytes.
    padded.resize(16, 0);

    uint8_t iv13[8] = {}, iv16[8] = {};
    const Bytes c13 = Cbc(data, 13, key, iv13, true);
    const Bytes c16 = Cbc(padded, 16, key, iv16, true);
    EXPECT_EQ(c13.size(), 16u);
    // Zero padding means 13 bytes encrypt exactly like their 16-byte zero-padded form, iv
    // included.
    EXPECT_EQ(c13, c16);
    EXPECT_EQ(0, std::memcmp(iv13, iv16, 8));

    uint8_t iv[8] = {};
    // Decrypting all 16 bytes gives the padding back as zeros.
    EXPECT_EQ(Cbc(c13, 16, key, iv, false), padded);
}

TEST(Cbc, SamePlaintextAndIvGiveSameCiphertext) {
    const CipherKey key = MakeKey(std::string("deterministic"));
    const Bytes data = RandomBytes(100, 11);
    // Only the first byte of each iv is 1; the rest are zero.
    uint8_t a[8] = {1}, b[8] = {1};
    EXPECT_EQ(Cbc(data, 100, key, a, true), Cbc(data, 100, key, b, true));
}

TEST(Cbc, DecryptEntryPointEqualsTransform) {
    const CipherKey key = MakeKey(std::string("entry points"));
    // 333 bytes of output from 336 bytes of whole-block input.
    const Bytes data = RandomBytes(336, 13);  // whole blocks behind the 333 bytes
    uint8_t iv1[8] = {3}, iv2[8] = {3};
    Bytes out1(333), out2(333);
    CbcTransform(data.data(), out1.data(), 333, key, iv1, false);
    CbcDecrypt(data.data(), out2.data(), 333, key, iv2);
    EXPECT_EQ(out1, out2);
    EXPECT_EQ(0, std::memcmp(iv1, iv2, 8));
}

TEST(Cbc, ZeroLengthWritesNothingAndKeepsIv) {
    const CipherKey key = MakeKey(std::string("nothing"));
    const Bytes data(16, 0x11);
    for (bool encrypt : {true, false}) {
        uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t out[16];
        std::memset(out, 0xA5, sizeof out);
        // A zero length, in either direction, writes nothing and leaves the iv alone.
        CbcTransform(data.data(), out, 0, key, iv, encrypt);
        EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0xA5));
        EXPECT_EQ(Bytes(iv, iv + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

TEST(Cbc, OutputSizeRoundsUpToBlocks) {
    EXPECT_EQ(CbcOutputSize(0), 0);
    EXPECT_EQ(CbcOutputSize(1), 8);
    EXPECT_EQ(CbcOutputSize(8), 8);
    EXPECT_EQ(CbcOutputSize(13), 16);
    // 2147483641 rounds up to 2147483648, one past the largest int32_t, so the result needs a
    // wider type than the length's.
    EXPECT_EQ(CbcOutputSize(0x7FFFFFF9LL), 0x80000000LL);
}

// ---------------------------------------------------------------------------
// Key material does not outlive its key.

TEST(CipherKeyLifetime, DestructorWipesTheExpandedKey) {
    // Placement new into a byte array, so the bytes can still be read after the destructor runs.
    alignas(CipherKey) unsigned char storage[sizeof(CipherKey)];
    CipherKey* key = new (storage) CipherKey;
    SetCipherKey(*key, 6, reinterpret_cast<const uint8_t*>("secret"));
    // Makes sure the schedule changed P, so zeros afterwards show a wipe rather than an untouched
    // key.
    ASSERT_NE(key->P[0], InitialPWords()[0]);
    key->~CipherKey();
    // Every byte of the key, tables included, must be zero after destruction.
    for (size_t i = 0; i < sizeof storage; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

TEST(SecureWipe, ZeroesExactlyTheRange) {
    uint8_t buffer[32];
    std::memset(buffer, 0x5C, sizeof buffer);
    // Wipes bytes 4 through 23; the bytes on either side keep the marker.
    SecureWipe(buffer + 4, 20);
    for (size_t i = 0; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], (i >= 4 && i < 24) ? 0 : 0x5C) << i;
}

}  // namespace
}  // namespace lockvane
