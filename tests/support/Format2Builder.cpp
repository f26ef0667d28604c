/*
 * Builds format-2 payloads for tests by running the real sealer over a list of entries, and can
 * make libsodium's randomness a fixed sequence. Build writes a fresh header, gets the master key
 * (copied or derived), and seals each file into its own stream, numbering files in order. It then
 * lets editStreams and then editIndex change the results before the index is sealed over them.
 * WriteWithStub puts the payload after the stub program. InstallDeterministicRandom must run
 * before libsodium starts, and SeedDeterministicRandom resets the shared counter the sequence
 * comes from.
 */
#include "Format2Builder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <sodium.h>
#include <sys/stat.h>

namespace lockvane::test {

Format2BuildEntry Format2BuildEntry::File(std::string name, Bytes content, uint32_t mode, bool compressed) {
    Format2BuildEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.mode = mode;
    e.compressed = compressed;
    return e;
}

Format2BuildEntry Format2BuildEntry::Folder(std::string name, uint32_t mode) {
    Format2BuildEntry e;
    e.type = Format2EntryType::Folder;
    e.name = std::move(name);
    e.mode = mode;
    return e;
}

Format2BuildEntry Format2BuildEntry::Link(std::string name, std::string target) {
    Format2BuildEntry e;
    e.type = Format2EntryType::Link;
    e.name = std::move(name);
    e.target = std::move(target);
    e.mode = 0777;
    return e;
}

namespace {

// splitmix64: simple, fixed forever, so frozen payloads stay reproducible.
// The state is a counter, so an atomic step keeps it sound when the sealing
// workers draw nonces at the same time (the order between threads is then
// not fixed, which only the single-threaded known-answer tests rely on).
std::atomic<uint64_t> g_nRandomState{0};

uint64_t NextRandom() {
    // fetch_add returns the old state, so adding the step again gives this call's own new state;
    // for example, with seed 0 the first call mixes 0x9E3779B97F4A7C15 and the next call mixes
    // twice that.
    uint64_t z = g_nRandomState.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const char* RandomName() { return "lockvane-test-deterministic"; }
uint32_t RandomWord() { return uint32_t(NextRandom()); }
// Nothing to stir, because all the state is the counter.
void RandomStir() {}
// Each output byte is the low 8 bits of a fresh 64-bit draw, so n bytes move the counter n steps.
void RandomBuffer(void* buffer, std::size_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (std::size_t i = 0; i < size; ++i) out[i] = uint8_t(NextRandom());
}

// The slots follow libsodium's randombytes_implementation order (name, random, stir, uniform, buf,
// close); the two nulls are the uniform and close hooks.
randombytes_implementation g_deterministicRandom = {RandomName, RandomWord, RandomStir, nullptr, RandomBuffer,
                                                    nullptr};

}  // namespace

void InstallDeterministicRandom() {
    // Throws if libsodium refuses the replacement, so a test never goes on quietly with real
    // randomness.
    if (randombytes_set_implementation(&g_deterministicRandom) != 0) throw std::runtime_error("random not replaced");
    // Started here, so the bytes libsodium takes for itself when it starts
    // (its guard pages' canary) never shift a test's sequence.
    if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
}

// Only the counter is reset, so in a single thread the same seed gives the same bytes again.
void SeedDeterministicRandom(uint64_t seed) { g_nRandomState.store(seed, std::memory_order_relaxed); }

void DeriveBuildMaster(const Format2Build& build, const Format2Header& header, CFormat2Key& master) {
    // A given key is copied as is and Argon2id is skipped, even though the header still names the
    // cost.
    if (build.masterKey) {
        std::memcpy(master.Data(), build.masterKey->data(), kF2KeySize);
        return;
    }
    if (!DeriveFormat2Master(build.passphrase, header, master)) throw std::runtime_error("Argon2id failed");
}

Bytes Format2Build::Build() const {
    if (!InitFormat2Crypto()) throw std::runtime_error("libsodium does not start");
    const Format2Header header = NewFormat2Header(cost);
    uint8_t headerBytes[kF2HeaderSize];
    EncodeFormat2Header(header, headerBytes);
    CFormat2Key master;
    DeriveBuildMaster(*this, header, master);

    std::vector<Bytes> streams;
    std::vector<Format2Entry> index;
    for (const auto& b : entries) {
        Format2Entry e;
        e.type = b.type;
        e.compressed = b.compressed;
        e.mode = b.mode;
        e.mtimeSeconds = b.mtimeSeconds;
        e.mtimeNanoseconds = b.mtimeNanoseconds;
        e.name = b.name;
        e.target = b.target;
        if (b.type == Format2EntryType::File) {
            Bytes stream;
            const Format2Sink sink = [&stream](const uint8_t* data, std::size_t size) {
                stream.insert(stream.end(), data, data + size);
                return true;
            };
            // The stream number is streams.size(), which counts files only; with entries [Folder,
            // File, Link, File] the two files are sealed as 0 and 1.
            CFormat2FileSealer sealer(master, streams.size(), b.compressed);
            // Content is fed in writePiece chunks: 250000 bytes with writePiece 100000 go in as
            // 100000, 100000 and 50000. Empty content skips the loop but is still finished.
            for (std::size_t at = 0; at < b.content.size();) {
                const std::size_t take = std::min(writePiece, b.content.size() - at);
                if (!sealer.Write(b.content.data() + at, take, sink)) throw std::runtime_error("sealing failed");
                at += take;
            }
            if (!sealer.Finish(sink)) throw std::runtime_error("sealing failed");
            if (sealer.OutputBytes() != stream.size() || sealer.InputBytes() != b.content.size())
                throw std::runtime_error("the sealer miscounted");
            // size is the plain length; dataLength is set later from the possibly edited stream.
            e.size = b.content.size();
            streams.push_back(std::move(stream));
        }
        index.push_back(std::move(e));
    }
    if (editStreams) editStreams(streams);
    std::size_t n = 0;
    // Lengths go to file entries in order; if editStreams dropped streams, the later files keep
    // their default dataLength, and extra streams get no entry.
    for (auto& e : index)
        if (e.type == Format2EntryType::File && n < streams.size()) e.dataLength = streams[n++].size();
    if (editIndex) editIndex(index);

    Bytes payload(headerBytes, headerBytes + kF2HeaderSize);
    for (const auto& s : streams) payload.insert(payload.end(), s.begin(), s.end());
    // payload.size() here is header plus all streams, which is where the index starts.
    const std::vector<uint8_t> end = SealFormat2Index(index, headerBytes, header, master, payload.size());
    payload.insert(payload.end(), end.begin(), end.end());
    return payload;
}

void Format2Build::WriteWithStub(const std::string& path) const {
    Bytes bytes = ReadFileBytes(RecipientProgram("Unsealer.exe"));
    Bytes appended = Build();
    bytes.insert(bytes.end(), appended.begin(), appended.end());
    WriteFileBytes(path, bytes);
    // 0755 makes the stub with its payload runnable.
    if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path);
}

}  // namespace lockvane::test
