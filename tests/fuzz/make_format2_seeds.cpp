// Writes the seed corpus of fuzz_format2_reader: archives sealed under the
// fuzz target's fixed key (stored, compressed, several chunks, empty, every
// entry type, an index that breaks a rule), the same archives in the mended
// shape (their index as plaintext), and single compressed streams (a sound
// frame, one without checksum, one cut short, two frames, a frame that
// claims more than the size). Randomness is the tests' fixed sequence, so
// the seeds come out the same each time. Usage: make_format2_seeds FOLDER
#include <cstdio>
#include <cstring>
#include <sodium.h>
#include <string>

#include "Format2Builder.h"
#include "Format2FuzzInput.h"
#include "HandMadeArchive.h"

using namespace lockvane;
using test::Bytes;
using test::Format2BuildEntry;

namespace {

std::string g_strFolder;

void Write(const std::string& name, uint8_t shape, const Bytes& body) {
    Bytes bytes{shape};
    bytes.insert(bytes.end(), body.begin(), body.end());
    test::WriteFileBytes(g_strFolder + "/" + name, bytes);
}

uint64_t Le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The payload with its index opened: u32 data length, header, data, index plaintext.
Bytes MendedShape(const Bytes& payload) {
    const uint8_t* footer = payload.data() + payload.size() - kF2FooterSize;
    const uint64_t indexLength = Le(footer + 16, 8);
    const std::size_t indexAt = payload.size() - kF2FooterSize - indexLength;
    uint8_t indexKey[32];
    crypto_kdf_derive_from_key(indexKey, 32, 0, kF2KdfContext, fuzz::kFormat2FuzzKey.data());
    Bytes plain(indexLength - 16);
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, payload.data() + indexAt, indexLength,
                                                   payload.data(), kF2HeaderSize, payload.data() + 40, indexKey) != 0)
        throw std::runtime_error("the seed's index does not open");
    const uint32_t dataLength = uint32_t(indexAt - kF2HeaderSize);
    Bytes out(4);
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(dataLength >> (8 * i));
    out.insert(out.end(), payload.begin(), payload.begin() + std::ptrdiff_t(indexAt));
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

void Archive(const std::string& name, std::vector<Format2BuildEntry> entries,
             std::function<void(std::vector<Format2Entry>&)> editIndex = {}) {
    test::Format2Build b;
    b.entries = std::move(entries);
    b.masterKey = fuzz::kFormat2FuzzKey;
    b.editIndex = std::move(editIndex);
    const Bytes payload = b.Build();
    Write("raw_" + name, fuzz::kFuzzRaw, payload);
    Write("mended_" + name, fuzz::kFuzzMended, MendedShape(payload));
}

void Stream(const std::string& name, uint64_t size, const Bytes& plaintext) {
    Bytes body(8);
    for (int i = 0; i < 8; ++i) body[i] = uint8_t(size >> (8 * i));
    body.insert(body.end(), plaintext.begin(), plaintext.end());
    Write("stream_" + name, fuzz::kFuzzOneStream, body);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_format2_seeds FOLDER\n");
        return 64;
    }
    g_strFolder = argv[1];
    test::InstallDeterministicRandom();
    test::SeedDeterministicRandom(3000);
    if (!InitFormat2Crypto()) return 1;

    Bytes lines;
    for (int n = 0; n < 200; ++n) {
        const Bytes line = Text("line " + std::to_string(n) + " of some text\n");
        lines.insert(lines.end(), line.begin(), line.end());
    }
    Archive("empty", {});
    Archive("tree_stored", {Format2BuildEntry::Folder("d"), Format2BuildEntry::Folder("d/e", 0700),
                            Format2BuildEntry::File("d/f", Text("hello\n"), 0600),
                            Format2BuildEntry::Link("d/l", "../x\\y"), Format2BuildEntry::File("x\\y", {}, 0755)});
    Archive("tree_compressed", {Format2BuildEntry::Folder("d"), Format2BuildEntry::File("d/f", lines, 0644, true),
                                Format2BuildEntry::File("g", {}, 0644, true)});
    Archive("two_chunks", {Format2BuildEntry::File("big", test::SampleBytes(70000, 9))});
    Archive("bad_name", {Format2BuildEntry::File("a", Text("x"))},
            [](std::vector<Format2Entry>& e) { e[0].name = "../a"; });

    Stream("sound", lines.size(), test::ZstdFrame(lines, true));
    Stream("no_checksum", lines.size(), test::ZstdFrame(lines, false));
    Bytes cut = test::ZstdFrame(lines, true);
    cut.resize(cut.size() / 2);
    Stream("cut_short", lines.size(), cut);
    Bytes two = test::ZstdFrame(lines, true);
    const Bytes second = test::ZstdFrame(Text("more"), true);
    two.insert(two.end(), second.begin(), second.end());
    Stream("two_frames", lines.size(), two);
    Stream("size_too_small", lines.size() - 1, test::ZstdFrame(lines, true));
    Stream("zeros_claimed_huge", ~0ull, test::ZstdFrame(Bytes(1 << 20, 0), false));
    return 0;
}
