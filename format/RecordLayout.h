// The bytes around a record's data, written and read in one place: the
// record head (recordKind, tokenLength, token, padCount), the record tail
// (bodyLength, name, nameLength) and the archive trailer (fileCount,
// storageMode). The writer calls the encoders; the reader's walk is built
// from the decoders, which check every field against the file before
// anything is allocated from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/ArchiveFormat.h"
#include "format/PositionalReader.h"

namespace lockvane {

enum class ArchiveStatus {
    Ok,
    NoArchive,  // nothing appended after the program's own bytes
    Damaged,    // inconsistent lengths, counts or fields
    IoError,    // the file could not be read
    Cancelled,  // the data consumer asked to stop
};

// recordKind, tokenLength and padCount before the data.
inline constexpr std::size_t kRecordHeadFixedSize = 12;
// bodyLength and nameLength after it.
inline constexpr std::size_t kRecordTailFixedSize = 8;
static_assert(kRecordHeadFixedSize + kRecordTailFixedSize == kRecordFixedSize);
// The longest token a passphrase of the longest allowed length gives.
inline constexpr uint32_t kMaxTokenLength = 8 * ((kMaxPassphraseLength + 7) / 8);
// The smallest record: a one-block token, no data, a one-byte name.
inline constexpr std::size_t kMinRecordSize = kRecordFixedSize + 8 + 1;

// The zero bytes the last cipher block carries beyond `dataLength` bytes.
constexpr uint32_t PadCountFor(uint64_t dataLength) noexcept { return uint32_t((8 - dataLength % 8) % 8); }
// Where padCount sits in a record whose token is `tokenLength` bytes long
// (the writer learns a compressed stream's length only after its data).
constexpr uint64_t PadCountOffset(std::size_t tokenLength) noexcept { return 8 + uint64_t(tokenLength); }
// bodyLength: the bytes from the record's start up to its bodyLength field.
constexpr uint64_t BodyLengthFor(std::size_t tokenLength, uint64_t cipherLength) noexcept {
    return kRecordHeadFixedSize + uint64_t(tokenLength) + cipherLength;
}

// A 32-bit little-endian field.
std::array<uint8_t, 4> EncodeLe32(uint32_t value) noexcept;

// recordKind 3, tokenLength, the token, padCount.
std::vector<uint8_t> EncodeRecordHead(const TokenBytes& token, uint32_t padCount);
// bodyLength (= 12 + T + C), the name, nameLength.
std::vector<uint8_t> EncodeRecordTail(uint64_t cipherLength, std::size_t tokenLength, std::string_view name);
// fileCount, then storageMode 1 (compressed) or 2 (stored).
std::array<uint8_t, kTrailerSize> EncodeTrailer(uint32_t fileCount, bool compressed) noexcept;

struct ArchiveTrailer {
    uint32_t fileCount = 0;
    uint32_t storageMode = 0;
};

struct RecordTail {
    uint64_t recordOffset = 0;  // where the record begins (bodyLength before its field)
    uint32_t bodyLength = 0;
    std::string name;
};

struct RecordHead {
    uint32_t tokenLength = 0;
    TokenBytes token;
    uint32_t padCount = 0;
    uint32_t cipherLength = 0;  // from the tail's bodyLength
};

// Each decoder reads one part through `file`, with nothing allowed below
// `floor` (where records may begin). Damaged or IoError come with `problem`.

// The trailer at the end of the file; the count is checked against the
// room that `floor` leaves for records of the smallest size.
[[nodiscard]] ArchiveStatus DecodeTrailer(const CPositionalReader& file, uint64_t floor, ArchiveTrailer& trailer,
                                          std::string& problem);
// The tail of the record that ends at `end` (its nameLength is the last 4 bytes).
[[nodiscard]] ArchiveStatus DecodeRecordTail(const CPositionalReader& file, uint64_t floor, uint64_t end,
                                             RecordTail& tail, std::string& problem);
// The head of the record whose tail was read.
[[nodiscard]] ArchiveStatus DecodeRecordHead(const CPositionalReader& file, const RecordTail& tail,
                                             RecordHead& head, std::string& problem);

}  // namespace lockvane
