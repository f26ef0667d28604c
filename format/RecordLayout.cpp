// Encoders and decoders of the record head, record tail and trailer.
#include "format/RecordLayout.h"

#include <cstring>

#include "platform/ByteOrder.h"

namespace lockvane {
namespace {

// Appends the value's four little-endian bytes at the end of out.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    auto bytes = EncodeLe32(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// On a failed read, value is left as it was.
bool Read32(const CPositionalReader& file, uint64_t offset, uint32_t& value) {
    uint8_t b[4];
    if (!file.ReadAt(offset, b, sizeof b)) return false;
    value = LoadLe32(b);
    return true;
}

// Sets the message and returns the status, so a check can fail in a single return statement.
ArchiveStatus Fail(ArchiveStatus status, std::string& problem, const char* text) {
    problem = text;
    return status;
}

}  // namespace

std::array<uint8_t, 4> EncodeLe32(uint32_t value) noexcept {
    std::array<uint8_t, 4> bytes{};
    StoreLe32(bytes.data(), value);
    return bytes;
}

// Head layout: kind, token length, the token bytes, then the pad count, with each count a
// little-endian 32-bit field. DecodeRecordHead reads them back at offsets 0, 4, 8 and
// PadCountOffset.
std::vector<uint8_t> EncodeRecordHead(const TokenBytes& token, uint32_t padCount) {
    std::vector<uint8_t> head;
    head.reserve(kRecordHeadFixedSize + token.size());
    Put32(head, kRecordKind);
    Put32(head, uint32_t(token.size()));
    head.insert(head.end(), token.begin(), token.end());
    Put32(head, padCount);
    return head;
}

// The name length is written last, so a reader walking back from a record's end finds it in the
// final four bytes, then the name, then the body length in front of the name.
std::vector<uint8_t> EncodeRecordTail(uint64_t cipherLength, std::size_t tokenLength, std::string_view name) {
    std::vector<uint8_t> tail;
    tail.reserve(kRecordTailFixedSize + name.size());
    Put32(tail, uint32_t(BodyLengthFor(tokenLength, cipherLength)));
    tail.insert(tail.end(), name.begin(), name.end());
    Put32(tail, uint32_t(name.size()));
    return tail;
}

// File count, then storage mode; any trailer bytes past these two words stay zero.
std::array<uint8_t, kTrailerSize> EncodeTrailer(uint32_t fileCount, bool compressed) noexcept {
    std::array<uint8_t, kTrailerSize> trailer{};
    StoreLe32(trailer.data(), fileCount);
    StoreLe32(trailer.data() + 4, compressed ? kStorageCompressed : kStorageStored);
    return trailer;
}

ArchiveStatus DecodeTrailer(const CPositionalReader& file, uint64_t floor, ArchiveTrailer& trailer,
                            std::string& problem) {
    // Holds requires floor plus the trailer to lie inside the file, so at is never below floor and
    // at - floor cannot wrap.
    if (!file.Holds(floor, kTrailerSize)) return Fail(ArchiveStatus::Damaged, problem, "the file is too short to hold an archive");
    const uint64_t at = file.Size() - kTrailerSize;
    if (!Read32(file, at, trailer.fileCount) || !Read32(file, at + 4, trailer.storageMode))
        return Fail(ArchiveStatus::IoError, problem, "cannot read the archive trailer");
    if (trailer.storageMode != kStorageCompressed && trailer.storageMode != kStorageStored)
        return Fail(ArchiveStatus::Damaged, problem, "the archive trailer is not valid");
    // Every record needs at least kMinRecordSize bytes between floor and the trailer, so a larger
    // count cannot be real. Dividing, rather than multiplying the count, avoids any overflow.
    if (trailer.fileCount > (at - floor) / kMinRecordSize)
        return Fail(ArchiveStatus::Damaged, problem, "the record count does not fit the file");
    return ArchiveStatus::Ok;
}

ArchiveStatus DecodeRecordTail(const CPositionalReader& file, uint64_t floor, uint64_t end, RecordTail& tail,
                               std::string& problem) {
    uint32_t nameLength = 0;
    // The fixed part of a tail must fit above floor before its last four bytes are read.
    if (end < floor + kRecordTailFixedSize || !Read32(file, end - 4, nameLength))
        return Fail(ArchiveStatus::Damaged, problem, "the archive is truncated");
    // Refuses zero-length names and bounds the name by the bytes left above floor once the fixed
    // tail fields are taken out.
    if (nameLength == 0 || nameLength > kMaxNameLength || nameLength > end - kRecordTailFixedSize - floor)
        return Fail(ArchiveStatus::Damaged, problem, "the name length is not valid");
    const uint64_t nameOffset = end - 4 - nameLength;
    const uint64_t bodyLengthOffset = nameOffset - 4;
    if (!Read32(file, bodyLengthOffset, tail.bodyLength)) return Fail(ArchiveStatus::IoError, problem, "cannot be read");
    // The body sits just before its length field, so a body length of at most bodyLengthOffset -
    // floor keeps recordOffset at or above floor. The lower bound leaves room for at least the
    // fixed head.
    if (tail.bodyLength < kRecordHeadFixedSize + 8 || tail.bodyLength > bodyLengthOffset - floor)
        return Fail(ArchiveStatus::Damaged, problem, "the body length is not valid");
    tail.recordOffset = bodyLengthOffset - tail.bodyLength;
    tail.name.resize(nameLength);
    if (!file.ReadAt(nameOffset, tail.name.data(), nameLength))
        return Fail(ArchiveStatus::IoError, problem, "cannot be read");
    return ArchiveStatus::Ok;
}

ArchiveStatus DecodeRecordHead(const CPositionalReader& file, const RecordTail& tail, RecordHead& head,
                               std::string& problem) {
    uint32_t kind = 0;
    if (!Read32(file, tail.recordOffset, kind) || !Read32(file, tail.recordOffset + 4, head.tokenLength))
        return Fail(ArchiveStatus::IoError, problem, "cannot be read");
    if (kind != kRecordKind) return Fail(ArchiveStatus::Damaged, problem, "unknown record kind");
    // The token must be a nonzero multiple of 8, no longer than kMaxTokenLength, and the head it
    // implies must fit inside the body. All of this is checked before any token bytes are
    // allocated or read.
    if (head.tokenLength == 0 || head.tokenLength % 8 != 0 || head.tokenLength > kMaxTokenLength ||
        BodyLengthFor(head.tokenLength, 0) > tail.bodyLength)
        return Fail(ArchiveStatus::Damaged, problem, "the token length is not valid");
    // What is left of the body after the head is the cipher data.
    head.cipherLength = uint32_t(tail.bodyLength - BodyLengthFor(head.tokenLength, 0));
    head.token.assign(head.tokenLength, 0);
    if (!file.ReadAt(tail.recordOffset + 8, head.token.data(), head.tokenLength) ||
        !Read32(file, tail.recordOffset + PadCountOffset(head.tokenLength), head.padCount))
        return Fail(ArchiveStatus::IoError, problem, "cannot be read");
    if (head.cipherLength % 8 != 0) return Fail(ArchiveStatus::Damaged, problem, "the data length is not valid");
    // The pad count must lie between 0 and 7, and must be 0 when there is no cipher data.
    if (head.padCount > 7 || (head.cipherLength == 0 && head.padCount != 0))
        return Fail(ArchiveStatus::Damaged, problem, "the padding count is not valid");
    return ArchiveStatus::Ok;
}

}  // namespace lockvane
