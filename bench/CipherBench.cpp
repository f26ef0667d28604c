// Throughput of the archive cipher's CBC stream (encrypt and decrypt) and the
// cost of building a key, with OpenSSL's 16-round Blowfish-CBC measured in
// the same run on the same buffers as the yardstick.
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cipher/Cipher.h"

namespace {

using lockvane::CipherKey;

// The key is taken from the string literal's bytes, and kKeyLength leaves out its terminating NUL.
// That gives 28 key bytes for both ciphers' key setup.
const uint8_t kKeyBytes[] = "correct horse battery staple";
constexpr int kKeyLength = sizeof kKeyBytes - 1;

// Fills the buffer with the low byte of each step of a 32-bit xorshift (shifts 13, 17, 5) from a
// fixed seed. Every run and both ciphers therefore see identical, repeatable, non-trivial input,
// with no random-number library involved.
std::vector<uint8_t> SampleData(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return data;
}

// One chain of state.range(0) bytes, encrypted or decrypted whole.
void RunCbc(benchmark::State& state, bool encrypt) {
    CipherKey key;
    lockvane::SetCipherKey(key, kKeyLength, kKeyBytes);
    auto in = SampleData(size_t(state.range(0)));
    std::vector<uint8_t> out(in.size());
    // CbcTransform rewrites iv with the last ciphertext block, so each iteration continues the
    // chain of the one before. Every pass still encrypts or decrypts exactly state.range(0) bytes.
    uint8_t iv[8] = {};
    for (auto _ : state) {
        lockvane::CbcTransform(in.data(), out.data(), int32_t(in.size()), key, iv, encrypt);
        // DoNotOptimize and ClobberMemory keep the compiler from treating the output writes as
        // dead and dropping the call.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Reported as bytes, so the library prints a rate that can be set directly beside the OpenSSL
    // rows of the same sizes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void CbcEncrypt(benchmark::State& state) { RunCbc(state, true); }
void CbcDecrypt(benchmark::State& state) { RunCbc(state, false); }

// state.range(1) independent chains of state.range(0) bytes each, encrypted
// together: the rate to set against CbcEncrypt's single chain.
void CbcEncryptChains(benchmark::State& state) {
    CipherKey key;
    lockvane::SetCipherKey(key, kKeyLength, kKeyBytes);
    const size_t size = size_t(state.range(0));
    const size_t count = size_t(state.range(1));
    // One buffer holds all chains back to back. Chain i gets bytes [i * size, (i + 1) * size) of
    // both in and out, plus its own 8-byte chaining value, which starts as zero.
    auto in = SampleData(size * count);
    std::vector<uint8_t> out(in.size());
    std::vector<uint8_t> ivs(8 * count);
    std::vector<lockvane::CbcChain> chains;
    for (size_t i = 0; i < count; ++i)
        chains.push_back({in.data() + i * size, out.data() + i * size, int32_t(size), ivs.data() + 8 * i});
    for (auto _ : state) {
        lockvane::CbcEncryptChains(chains.data(), chains.size(), key);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The rate counts every chain's bytes. With 4 chains of 64 KiB, each iteration counts 262144
    // bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The whole key schedule runs each iteration. No byte count is set, so the result is time per key
// setup.
void SetKey(benchmark::State& state) {
    CipherKey key;
    for (auto _ : state) {
        lockvane::SetCipherKey(key, kKeyLength, kKeyBytes);
        benchmark::DoNotOptimize(&key);
        benchmark::ClobberMemory();
    }
}

void OpenSslBfCbc(benchmark::State& state, int direction) {
    BF_KEY key;
    BF_set_key(&key, kKeyLength, kKeyBytes);
    auto in = SampleData(size_t(state.range(0)));
    std::vector<uint8_t> out(in.size());
    unsigned char iv[8] = {};
    for (auto _ : state) {
        // BF_cbc_encrypt also rewrites iv, so this loop chains across iterations the same way
        // RunCbc's does.
        BF_cbc_encrypt(in.data(), out.data(), long(in.size()), &key, iv, direction);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpenSslBfCbcEncrypt(benchmark::State& state) { OpenSslBfCbc(state, BF_ENCRYPT); }
void OpenSslBfCbcDecrypt(benchmark::State& state) { OpenSslBfCbc(state, BF_DECRYPT); }

void OpenSslBfSetKey(benchmark::State& state) {
    BF_KEY key;
    for (auto _ : state) {
        BF_set_key(&key, kKeyLength, kKeyBytes);
        benchmark::DoNotOptimize(&key);
        benchmark::ClobberMemory();
    }
}

}  // namespace

// 64 << 10 is 65536 bytes and 1 << 20 is 1048576 bytes, one chain each.
BENCHMARK(CbcEncrypt)->Arg(64 << 10)->Arg(1 << 20);
// ArgsProduct runs every pair: both sizes with 1, 2, 3 and 4 chains, 8 cases in all. The 1-chain
// cases measure CbcEncryptChains' own single-lane path.
BENCHMARK(CbcEncryptChains)->ArgNames({"bytes", "chains"})->ArgsProduct({{64 << 10, 1 << 20}, {1, 2, 3, 4}});
BENCHMARK(CbcDecrypt)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(SetKey);
BENCHMARK(OpenSslBfCbcEncrypt)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OpenSslBfCbcDecrypt)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OpenSslBfSetKey);
