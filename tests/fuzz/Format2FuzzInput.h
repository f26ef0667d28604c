// What fuzz_format2_reader makes of its input, shared with the program that
// writes its seeds: the fixed master key (no Argon2id, so a run stays
// within the fuzzers' memory limit) and the three shapes an input can take,
// chosen by its first byte:
//   0  raw: the rest is a file, read as it is;
//   1  mended: u32 data length, a 96-byte header, that many data bytes, then
//      the index plaintext; the header checksum is mended, the index sealed
//      under the fixed key and a footer put after it, so mutations reach the
//      index parser and the stream reader past the checksums and the AEAD;
//   2  one stream: u64 size, then the stream's plaintext, sealed under the
//      fixed key as file 0 of an archive whose only entry is that file,
//      compressed, of that size: mutations reach the decompressor.
#pragma once

#include <array>
#include <cstdint>

namespace lockvane::fuzz {

inline constexpr std::array<uint8_t, 32> kFormat2FuzzKey = {
    0x4c, 0x6f, 0x63, 0x6b, 0x76, 0x61, 0x6e, 0x65, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x6b, 0x65,
    0x79, 0x20, 0x6e, 0x6f, 0x74, 0x20, 0x61, 0x20, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x21, 0x21};

enum : uint8_t { kFuzzRaw = 0, kFuzzMended = 1, kFuzzOneStream = 2 };

}  // namespace lockvane::fuzz
