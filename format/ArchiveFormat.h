// The archive layout shared by the writer, the reader and the stub: the
// stub program's bytes, then file records back to back, then an 8-byte
// trailer (fileCount, storageMode). Every integer is uint32 little-endian.
//
// File record: recordKind (3), tokenLength T, the passphrase token (T bytes),
// padCount, ciphertext (C bytes), bodyLength (= 12 + T + C), name (N bytes),
// nameLength N. Each variable part is followed by its length, so a reader
// walks the records from the end of the file without knowing the stub's size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cipher/Cipher.h"

namespace lockvane {

inline constexpr uint32_t kRecordKind = 3;
inline constexpr uint32_t kStorageCompressed = 1;
inline constexpr uint32_t kStorageStored = 2;
inline constexpr std::size_t kTrailerSize = 8;
// recordKind, tokenLength, padCount, bodyLength, nameLength.
inline constexpr std::size_t kRecordFixedSize = 20;

// Every record's data starts a fresh CBC chain from this value.
inline constexpr uint8_t kArchiveIv[8] = {0x5E, 0x19, 0xC3, 0xA7, 0x02, 0x8D, 0x74, 0xF1};

// The passphrase is trimmed and 6 to 56 bytes long wherever it is accepted.
inline constexpr std::size_t kMinPassphraseLength = 6;
inline constexpr std::size_t kMaxPassphraseLength = 56;

// The format's 32-bit fields (and the signed count the data length is summed
// in) keep a data stream below 2^31 bytes, padding included.
inline constexpr int64_t kMaxDataLength = 0x7FFFFFF8;

// Names are paths; anything longer is not something we wrote.
inline constexpr uint32_t kMaxNameLength = 65535;

// True when `name` ('\' between folders) is one the archive accepts: no
// part empty, "." or "..", and no longer than kMaxNameLength.
bool IsStorableArchiveName(std::string_view name) noexcept;

using TokenBytes = std::vector<uint8_t>;

// The passphrase encrypted under a key made from itself: 8-byte groups read
// as two little-endian words (the last group zero-filled), each encrypted
// without chaining. T = 8 * ceil(L / 8).
TokenBytes MakePassphraseToken(std::string_view passphrase);

// The expanded key and token of one passphrase, made once per archive.
struct CArchiveKey {
    CipherKey key;
    TokenBytes token;

    explicit CArchiveKey(std::string_view passphrase);
    ~CArchiveKey();
    CArchiveKey(const CArchiveKey&) = delete;
    CArchiveKey& operator=(const CArchiveKey&) = delete;
};

// True when `token` is what MakePassphraseToken gives for `passphrase`.
bool TokenMatches(const TokenBytes& token, std::string_view passphrase);

}  // namespace lockvane
