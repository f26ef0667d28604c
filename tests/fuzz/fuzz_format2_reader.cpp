// Fuzz target: the format-2 reader (footer, header, index, streams) over
// arbitrary bytes, under a fixed master key instead of Argon2id. Inputs take
// one of three shapes (Format2FuzzInput.h) so that mutations also reach what
// lies behind the checksums and the authentication. The seeds come from
// make_format2_seeds (built beside this target; run it with the corpus
// folder as its argument). Run with a larger input size than the other
// targets, so seeds of several chunks fit (-max_len=262144 with the
// options tests/fuzz/CMakeLists.txt gives, then NEW_DIR and
// tests/fuzz/corpus/fuzz_format2_reader).
#include <cstdint>
#include <cstring>
#include <sodium.h>
#include <string>
#include <vector>

#include "Format2FuzzInput.h"
#include "format/Format2.h"

using namespace lockvane;

namespace {

constexpr uint64_t kMaxOutput = 16 << 20;  // a small frame may claim a huge size

// Reads `bytes` bytes at `p` as an unsigned little-endian number: {0x10, 0x02} with bytes 2 gives
// 0x02, then (0x02 << 8) | 0x10 = 0x0210 = 528.
uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The fixed key from Format2FuzzInput.h stands in for the master key that key derivation would
// produce, so no input pays for Argon2id.
void MasterKey(CFormat2Key& key) { std::memcpy(key.Data(), fuzz::kFormat2FuzzKey.data(), kF2KeySize); }

// Reads the whole file; `keyed` says the index was sealed under the fixed key.
void ReadFile(const std::vector<uint8_t>& bytes, bool keyed) {
    // Only files that end in a format-2 footer go further; anything else is dropped without a
    // check.
    CMemoryReader file(bytes.data(), bytes.size());
    if (!EndsWithFormat2Footer(file)) return;
    Format2Layout layout;
    std::string problem;
    const ArchiveStatus located = LocateFormat2(file, layout, problem);
    if (located != ArchiveStatus::Ok) {
        // A file that has a footer but cannot be located must come back Damaged with a stated
        // problem; any other failure status is treated as a bug.
        if (located != ArchiveStatus::Damaged || problem.empty()) __builtin_trap();
        return;
    }
    // The located layout must place the index directly before the footer, with the footer ending
    // the file, and the index no earlier than the end of the header.
    if (layout.indexOffset + layout.indexLength + kF2FooterSize != bytes.size() ||
        layout.indexOffset < layout.payloadStart + kF2HeaderSize)
        __builtin_trap();
    // Whatever the header says, the parsed key-derivation cost must come out within the reader's
    // accepted bounds, with at least one pass.
    if (layout.header.cost.opslimit < 1 || layout.header.cost.opslimit > kF2MaxOpslimit ||
        layout.header.cost.memlimit > kF2MaxMemlimit)
        __builtin_trap();
    CFormat2Key master;
    MasterKey(master);
    std::vector<Format2Entry> entries;
    // Opening the index with the wrong key or a damaged index must fail cleanly.
    const Format2IndexStatus opened = OpenFormat2Index(file, layout, master, entries, problem);
    if (opened != Format2IndexStatus::Ok) {
        // A failed open must explain itself and leave `entries` empty; IoError counts as a bug
        // because the whole file is in memory.
        if (opened == Format2IndexStatus::IoError || problem.empty() || !entries.empty()) __builtin_trap();
        // In the mended and one-stream shapes the index was sealed under this same key with the
        // header as associated data, so a wrong-passphrase verdict would mean the reader and the
        // sealing here disagree. A damaged index is still allowed.
        if (keyed && opened == Format2IndexStatus::WrongPassphrase) __builtin_trap();
        return;
    }
    // The streams tile the data region exactly, in order.
    uint64_t next = layout.payloadStart + kF2HeaderSize, fileNumber = 0;
    for (const auto& e : entries) {
        if (e.name.empty() || e.name.front() == '/' || e.name.find('\0') != std::string::npos) __builtin_trap();
        if (e.type != Format2EntryType::File) {
            // Folders, links and other non-file entries must claim no stream and no size.
            if (e.dataLength != 0 || e.size != 0) __builtin_trap();
            continue;
        }
        // Each file's stream starts exactly where the previous one ended, and files are numbered
        // 0, 1, 2… in index order.
        if (e.dataOffset != next || e.fileNumber != fileNumber++) __builtin_trap();
        next += e.dataLength;
        uint64_t delivered = 0;
        const ArchiveStatus read = OpenFormat2File(
            file, e, master,
            [&delivered](const uint8_t* data, std::size_t size) {
                // The reader never hands the sink an empty or null chunk.
                if (size == 0 || data == nullptr) __builtin_trap();
                delivered += size;
                return delivered <= kMaxOutput;
            },
            problem);
        // A successful read delivers exactly the declared size. A Damaged read must say why and
        // must never have delivered more than that size.
        if (read == ArchiveStatus::Ok && delivered != e.size) __builtin_trap();
        if (read != ArchiveStatus::Ok && read != ArchiveStatus::Damaged && read != ArchiveStatus::Cancelled)
            __builtin_trap();
        if (read == ArchiveStatus::Damaged && (problem.empty() || delivered > e.size)) __builtin_trap();
    }
    // The last stream ends where the index begins, so the streams cover the data region with no
    // gap and no overlap.
    if (next != layout.indexOffset) __builtin_trap();
}

// Completes a mended file. `out` already holds the header and data. The index plaintext is sealed
// with XChaCha20-Poly1305 under a subkey (id 0) derived from the fixed key, using the header as
// associated data and header bytes 40 to 63 as the nonce; this adds a 16-byte tag. A footer is
// then appended.
void AppendIndexAndFooter(std::vector<uint8_t>& out, const uint8_t* plain, std::size_t plainSize) {
    const std::vector<uint8_t> header(out.begin(), out.begin() + kF2HeaderSize);
    uint8_t indexKey[32];
    crypto_kdf_derive_from_key(indexKey, 32, 0, kF2KdfContext, fuzz::kFormat2FuzzKey.data());
    std::vector<uint8_t> sealed(plainSize + 16);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plain, plainSize, header.data(), kF2HeaderSize,
                                               nullptr, header.data() + 40, indexKey);
    out.insert(out.end(), sealed.begin(), sealed.end());
    uint8_t footer[kF2FooterSize];
    std::memcpy(footer, kF2FooterMagic, 8);
    // The footer holds the magic, then the whole file length (out.size() at this point includes
    // the sealed index, plus the footer itself), then the sealed index length, both as u64
    // little-endian values.
    for (int i = 0; i < 8; ++i) footer[8 + i] = uint8_t((out.size() + kF2FooterSize) >> (8 * i));
    for (int i = 0; i < 8; ++i) footer[16 + i] = uint8_t(uint64_t(sealed.size()) >> (8 * i));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, out.data(), kF2HeaderSize);
    crypto_generichash_update(&state, sealed.data(), sealed.size());
    // Footer bytes 24 to 55 are a 32-byte BLAKE2b hash of the header and sealed index. Bytes 56 to
    // 71 are a 16-byte hash of the footer's first 56 bytes.
    crypto_generichash_final(&state, footer + 24, 32);
    crypto_generichash(footer + 56, 16, footer, 56, nullptr, 0);
    out.insert(out.end(), footer, footer + kF2FooterSize);
}

void Mended(const uint8_t* data, std::size_t size) {
    if (size < 4 + kF2HeaderSize) return;
    const uint64_t dataLength = Le(data, 4);
    data += 4;
    size -= 4;
    if (dataLength > size - kF2HeaderSize) return;
    std::vector<uint8_t> out(data, data + kF2HeaderSize + dataLength);
    // Rewrites header bytes 64 to 95 as the hash of bytes 0 to 63, so a mutated header still
    // passes its checksum.
    crypto_generichash(out.data() + 64, 32, out.data(), 64, nullptr, 0);
    AppendIndexAndFooter(out, data + kF2HeaderSize + dataLength, size - kF2HeaderSize - std::size_t(dataLength));
    ReadFile(out, true);
}

// Seals the input's plaintext as file 0 of a fresh header under the fixed key. The one index
// entry, "f", is compressed and has the size taken from the first 8 bytes. SealFormat2Index then
// appends the sealed index and footer after the stream.
void OneStream(const uint8_t* data, std::size_t size) {
    if (size < 8) return;
    Format2Entry entry;
    entry.name = "f";
    entry.compressed = true;
    entry.size = Le(data, 8);
    Format2Header header = NewFormat2Header(kFormat2MinimumCost);
    std::vector<uint8_t> out(kF2HeaderSize);
    EncodeFormat2Header(header, out.data());
    CFormat2Key master;
    MasterKey(master);
    CFormat2FileSealer sealer(master, 0, false);
    const Format2Sink sink = [&out](const uint8_t* d, std::size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    };
    // Sealing bytes already in memory into a vector must not fail.
    if (!sealer.Write(data + 8, size - 8, sink) || !sealer.Finish(sink)) __builtin_trap();
    entry.dataLength = sealer.OutputBytes();
    const std::vector<uint8_t> end = SealFormat2Index({entry}, out.data(), header, master, out.size());
    out.insert(out.end(), end.begin(), end.end());
    ReadFile(out, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Initialised once per process; a crypto library that cannot start ends the run at once.
    static const bool started = InitFormat2Crypto();
    if (!started) __builtin_trap();
    // An empty input has no shape byte and is ignored.
    if (size == 0) return 0;
    switch (data[0]) {
    case fuzz::kFuzzRaw:
        ReadFile(std::vector<uint8_t>(data + 1, data + size), false);
        break;
    case fuzz::kFuzzMended:
        Mended(data + 1, size - 1);
        break;
    case fuzz::kFuzzOneStream:
        OneStream(data + 1, size - 1);
        break;
    // First bytes other than the three shapes are ignored.
    default:
        break;
    }
    return 0;
}
