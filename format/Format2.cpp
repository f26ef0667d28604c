// Format 2: what sealing, reading and checking share (the header, Padmé,
// the key type) and the keyless check of the footer, the header and the
// index checksum.
#include "format/Format2.h"

#include <algorithm>

#include "format/Format2Internal.h"

namespace lockvane {
using namespace format2_detail;

uint64_t Format2PaddedLength(uint64_t length) noexcept {
    // Padmé: keep the top bits of the length that its magnitude's own bit
    // count needs, round the rest up, so at most about 12% is added and only
    // O(log log L) bits of the length show.
    if (length < 2) return length;
    // Returning 0 and 1 unchanged above keeps e at least 1, so the second count-leading-zeros
    // never sees 0, whose result is undefined.
    int e = 63 - __builtin_clzll(length);      // floor(log2 L)
    int s = 64 - __builtin_clzll(uint64_t(e));  // floor(log2 E) + 1
    // s never exceeds e, so lastBits is never negative. For L = 1000: e = 9, s = 4, lastBits = 5,
    // mask = 31, and (1000 + 31) & ~31 = 1024. For L = 9: e = 3, s = 2, mask = 1, giving 10.
    const int lastBits = e - s;
    const uint64_t mask = (uint64_t(1) << lastBits) - 1;
    // A length within mask of the top of uint64_t is returned unpadded instead of wrapping to a
    // small value.
    if (length > std::numeric_limits<uint64_t>::max() - mask) return length;
    return (length + mask) & ~mask;
}

CFormat2Key::~CFormat2Key() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

void EncodeFormat2Header(const Format2Header& header, uint8_t out[kF2HeaderSize]) {
    // The layout is magic 0-7, version 8-11, opslimit 12-15, memlimit 16-23, salt 24-39 and index
    // nonce 40-63, then the checksum. LocateFormat2 reads the same offsets back.
    std::memcpy(out, kF2HeaderMagic, 8);
    PutLe32(out + 8, kF2Version);
    PutLe32(out + 12, header.cost.opslimit);
    PutLe64(out + 16, header.cost.memlimit);
    std::memcpy(out + 24, header.salt.data(), kF2SaltSize);
    std::memcpy(out + 40, header.indexNonce.data(), header.indexNonce.size());
    // The checksum covers the bytes written above, so every field must be in place before this
    // call.
    Hash(out + kHeaderHashedSize, kF2HeaderSize - kHeaderHashedSize, out, kHeaderHashedSize);
}

// ---- Reading -------------------------------------------------------------

bool EndsWithFormat2Footer(const CPositionalReader& file) {
    if (file.Size() < kF2FooterSize) return false;
    uint8_t magic[8];
    return file.ReadAt(file.Size() - kF2FooterSize, magic, sizeof magic) &&
           std::memcmp(magic, kF2FooterMagic, sizeof magic) == 0;
}

ArchiveStatus LocateFormat2(const CPositionalReader& file, Format2Layout& layout, std::string& problem) {
    // Reset first, so that on any failure the caller sees default fields rather than a mix of old
    // and new.
    layout = Format2Layout{};
    const auto damaged = [&problem](std::string text) {
        problem = std::move(text);
        return ArchiveStatus::Damaged;
    };
    const auto unreadable = [&problem] {
        problem = "the archive cannot be read";
        return ArchiveStatus::IoError;
    };
    const uint64_t fileSize = file.Size();
    if (fileSize < kF2FooterSize) return damaged("the archive is too short for its footer");
    uint8_t footer[kF2FooterSize];
    if (!file.ReadAt(fileSize - kF2FooterSize, footer, sizeof footer)) return unreadable();
    if (std::memcmp(footer, kF2FooterMagic, 8) != 0) return damaged("the archive's footer is missing");
    uint8_t check[kFooterChecksumSize];
    // The footer's own checksum is verified before any of its lengths is trusted.
    Hash(check, sizeof check, footer, kFooterHashedSize);
    if (sodium_memcmp(check, footer + kFooterHashedSize, sizeof check) != 0)
        return damaged("the archive's footer does not match its checksum");

    const uint64_t payloadLength = GetLe64(footer + 8);
    const uint64_t indexLength = GetLe64(footer + 16);
    // With these checks, payloadStart cannot wrap and indexOffset is at least payloadStart +
    // kF2HeaderSize. For example, fileSize 1000, payloadLength 600 and indexLength 100 give
    // payloadStart 400, a header ending at 496, and indexOffset 828.
    if (payloadLength > fileSize) return damaged("the footer gives a payload longer than the file");
    if (payloadLength < kF2HeaderSize + kMinIndexLength + kF2FooterSize)
        return damaged("the footer gives a payload too short for a header and an index");
    if (indexLength < kMinIndexLength || indexLength > kF2MaxIndexLength)
        return damaged("the footer gives an index length out of bounds");
    // This subtraction cannot wrap, because the previous check keeps payloadLength above the
    // header plus the footer.
    if (indexLength > payloadLength - kF2HeaderSize - kF2FooterSize)
        return damaged("the footer gives an index longer than the payload");
    layout.payloadStart = fileSize - payloadLength;
    layout.indexLength = indexLength;
    layout.indexOffset = fileSize - kF2FooterSize - indexLength;
    // These are footer bytes 24 to 55, after the magic and the two lengths.
    std::memcpy(layout.indexChecksum.data(), footer + 24, kIndexChecksumSize);

    uint8_t* h = layout.headerBytes;
    if (!file.ReadAt(layout.payloadStart, h, kF2HeaderSize)) return unreadable();
    if (std::memcmp(h, kF2HeaderMagic, 8) != 0) return damaged("the archive's header is missing");
    uint8_t headerCheck[kF2HeaderSize - kHeaderHashedSize];
    Hash(headerCheck, sizeof headerCheck, h, kHeaderHashedSize);
    if (sodium_memcmp(headerCheck, h + kHeaderHashedSize, sizeof headerCheck) != 0)
        return damaged("the archive's header does not match its checksum");
    // The version is read only after the header checksum matches, so random damage shows as a
    // checksum mismatch.
    if (GetLe32(h + 8) != kF2Version) return damaged("the archive's header has an unknown version");
    layout.header.cost.opslimit = GetLe32(h + 12);
    layout.header.cost.memlimit = GetLe64(h + 16);
    // A cost outside the bounds is damage, found before any of it is spent.
    if (layout.header.cost.opslimit < kFormat2MinimumCost.opslimit || layout.header.cost.opslimit > kF2MaxOpslimit)
        return damaged("the archive's header asks for a key derivation time out of bounds");
    if (layout.header.cost.memlimit < kFormat2MinimumCost.memlimit || layout.header.cost.memlimit > kF2MaxMemlimit)
        return damaged("the archive's header asks for a key derivation memory out of bounds");
    std::memcpy(layout.header.salt.data(), h + 24, kF2SaltSize);
    std::memcpy(layout.header.indexNonce.data(), h + 40, layout.header.indexNonce.size());

    // The index's checksum, in pieces: nothing the size of the index is
    // allocated before the footer and the header are known sound.
    crypto_generichash_state state;
    // The header's bytes go in before the index's, in the order the footer's checksum was made,
    // which ties this index to this header.
    crypto_generichash_init(&state, nullptr, 0, kIndexChecksumSize);
    crypto_generichash_update(&state, h, kF2HeaderSize);
    // The buffer is at most kHashPiece bytes, whatever indexLength says.
    std::vector<uint8_t> piece(std::min<uint64_t>(indexLength, kHashPiece));
    for (uint64_t done = 0; done < indexLength;) {
        const std::size_t take = std::size_t(std::min<uint64_t>(piece.size(), indexLength - done));
        if (!file.ReadAt(layout.indexOffset + done, piece.data(), take)) return unreadable();
        crypto_generichash_update(&state, piece.data(), take);
        done += take;
    }
    uint8_t indexCheck[kIndexChecksumSize];
    crypto_generichash_final(&state, indexCheck, sizeof indexCheck);
    if (sodium_memcmp(indexCheck, layout.indexChecksum.data(), sizeof indexCheck) != 0)
        return damaged("the archive's index or header does not match the index checksum");
    return ArchiveStatus::Ok;
}

}  // namespace lockvane
