// Format 2, the authenticated archive format: Argon2id turns the passphrase
// into a master key, every file's data is sealed with XChaCha20-Poly1305
// (libsodium's secretstream) under its own key, and everything about the
// files (names, types, sizes, modes, times, link targets) lives only in an
// encrypted index after the data. A fixed-size footer at the very end says
// where the format's bytes begin, so nothing here knows or cares which
// program stands in front of them. docs/format.md gives the layout byte by
// byte; the constants below are that layout.
//
// Layout of the bytes after the program (all integers little-endian):
//   header  (kF2HeaderSize)   magic, version, Argon2id cost, salt, index nonce,
//                             BLAKE2b-256 of the header's first 64 bytes
//   data                      each file's sealed stream, in index order,
//                             back to back, nothing between them
//   index                     XChaCha20-Poly1305 of the padded entry list,
//                             the header as associated data
//   footer  (kF2FooterSize)   magic, payload length, index length,
//                             BLAKE2b-256 of the header's 96 bytes followed
//                             by the index, BLAKE2b-128 of the footer's
//                             first 56 bytes
// Damage to the header, the index or the footer is found by the unkeyed
// checksums before any key is derived; an index that then fails to
// authenticate means the passphrase is wrong. The index checksum covers the
// header as well, so a header and an index of two different archives (the
// index is sealed with the header as associated data) are damage too, never
// a passphrase that seems wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "format/PositionalReader.h"
#include "format/RecordLayout.h"  // ArchiveStatus

namespace lockvane {

inline constexpr std::size_t kF2HeaderSize = 96;
inline constexpr std::size_t kF2FooterSize = 72;
inline constexpr uint8_t kF2HeaderMagic[8] = {'L', 'V', 'N', 'A', 'R', 'C', '2', '\n'};
inline constexpr uint8_t kF2FooterMagic[8] = {'L', 'V', 'N', 'E', 'N', 'D', '2', '\n'};
inline constexpr uint32_t kF2Version = 2;
// Plaintext bytes per sealed chunk; every chunk but a file's last is full.
inline constexpr std::size_t kF2ChunkSize = 64 * 1024;
// secretstream's header before the first chunk, and a chunk's added bytes.
inline constexpr std::size_t kF2StreamHeaderSize = 24;
inline constexpr std::size_t kF2ChunkOverhead = 17;
inline constexpr std::size_t kF2KeySize = 32;
inline constexpr std::size_t kF2SaltSize = 16;
// The name under which the front ends, the program notes and the command
// line know this format.
inline constexpr const char* kFormat2Name = "2";

// Argon2id's cost, stored in the header.
struct Format2Cost {
    uint32_t opslimit = 3;
    uint64_t memlimit = 256ull << 20;  // bytes
};
// What a new archive gets: about half a second on a 2-core machine.
inline constexpr Format2Cost kFormat2DefaultCost{3, 256ull << 20};
// The cheapest libsodium allows; for tests, which store it in the header like any other cost.
inline constexpr Format2Cost kFormat2MinimumCost{1, 8192};
// What a reader accepts before it derives anything: a header asking for
// more is damaged, never obeyed.
inline constexpr uint32_t kF2MaxOpslimit = 10;
inline constexpr uint64_t kF2MaxMemlimit = 1ull << 30;
// The largest index (and so entry list) a reader allocates.
inline constexpr uint64_t kF2MaxIndexLength = 1ull << 30;

// crypto_kdf: subkey 0 seals the index, subkey 1 + n the n-th file entry's
// data (n counts file entries only, from 0), all under this context.
inline constexpr char kF2KdfContext[9] = "Lockvane";

enum class Format2EntryType : uint8_t { File = 1, Folder = 2, Link = 3 };

struct Format2Entry {
    Format2EntryType type = Format2EntryType::File;
    bool compressed = false;    // files: the stream holds one zstd frame of the data
    uint32_t mode = 0644;       // permission bits as stored (<= 07777)
    int64_t mtimeSeconds = 0;   // since the epoch
    uint32_t mtimeNanoseconds = 0;
    uint64_t size = 0;          // files: the data's length before compression
    uint64_t dataLength = 0;    // files: the sealed stream's length; 0 otherwise
    std::string name;           // UTF-8, '/' between folders; '\' is an ordinary character
    std::string target;         // links: what the link says, as read
    // Filled in by the reader: where the stream starts (from the start of
    // the file read) and the file's number among file entries.
    uint64_t dataOffset = 0;
    uint64_t fileNumber = 0;
};

struct Format2Header {
    Format2Cost cost;
    std::array<uint8_t, kF2SaltSize> salt{};
    std::array<uint8_t, 24> indexNonce{};
};

// 32 bytes that wipe themselves (sodium_memzero) when destroyed.
class CFormat2Key {
public:
    CFormat2Key() = default;
    ~CFormat2Key();
    CFormat2Key(const CFormat2Key&) = delete;
    CFormat2Key& operator=(const CFormat2Key&) = delete;
    uint8_t* Data() noexcept { return m_bytes.data(); }
    const uint8_t* Data() const noexcept { return m_bytes.data(); }
private:
    std::array<uint8_t, kF2KeySize> m_bytes{};
};

// Starts libsodium once; false when it cannot (the caller ends with a message).
[[nodiscard]] bool InitFormat2Crypto() noexcept;

// A new header: random salt and index nonce (randombytes_buf) and `cost`.
Format2Header NewFormat2Header(const Format2Cost& cost);
void EncodeFormat2Header(const Format2Header& header, uint8_t out[kF2HeaderSize]);

// Argon2id of the passphrase under the header's salt and cost. False when
// the memory it asks for cannot be had.
[[nodiscard]] bool DeriveFormat2Master(std::string_view passphrase, const Format2Header& header, CFormat2Key& master);
// Subkey `id` of `master` (0: the index; 1 + n: file n).
void DeriveFormat2Subkey(const CFormat2Key& master, uint64_t id, CFormat2Key& subkey);

// The index plaintext's length for `length` bytes of count and entries:
// Padmé, which rounds up by at most about 12% and leaves only O(log log L)
// bits of the length visible, so the sealed index does not tell the count.
uint64_t Format2PaddedLength(uint64_t length) noexcept;

// ---- Sealing -------------------------------------------------------------

// Files this large are compressed on zstd's worker threads (one frame in
// jobs of several MiB): a large file would otherwise be one thread's work
// while the others have run out of files.
inline constexpr uint64_t kF2ParallelCompressionMin = 16ull << 20;

// Receives sealed bytes in order; false stops the sealer (output failed).
using Format2Sink = std::function<bool(const uint8_t* data, std::size_t size)>;

// Seals one file's data as a stream: optional zstd compression (level 3),
// then chunks of kF2ChunkSize under the file's key, the last one tagged
// final. Memory is bounded by one chunk plus the compressor's state.
// Thread-safe across instances, so files seal in parallel.
class CFormat2FileSealer {
public:
    // `expectedSize` (the file's length as opened; 0 when unknown) of at
    // least kF2ParallelCompressionMin has its frame compressed by zstd's own
    // worker threads: still one level-3 frame, and the same bytes for any
    // number of them, but not the bytes one thread gives.
    CFormat2FileSealer(const CFormat2Key& master, uint64_t fileNumber, bool compress, uint64_t expectedSize = 0);
    ~CFormat2FileSealer();
    CFormat2FileSealer(const CFormat2FileSealer&) = delete;
    CFormat2FileSealer& operator=(const CFormat2FileSealer&) = delete;

    // File bytes in; sealed bytes out to `sink` as chunks fill. False when
    // the sink refused or the compressor failed.
    [[nodiscard]] bool Write(const uint8_t* data, std::size_t size, const Format2Sink& sink);
    // Ends the stream (the final chunk, possibly empty).
    [[nodiscard]] bool Finish(const Format2Sink& sink);
    uint64_t InputBytes() const noexcept;   // the entry's size
    uint64_t OutputBytes() const noexcept;  // the entry's dataLength
private:
    struct State;
    State* m_pState;
};

// Sealers keep one compressor per thread for the next file (set up anew
// for each, so the bytes are the same); this wipes and frees the calling
// thread's. Threads that end free theirs themselves.
void ReleaseFormat2Compressor() noexcept;

// The index and the footer that end an archive, for `entries` (whose
// dataLength are the streams written after the header, in order).
// `payloadBefore` is the header's size plus every stream's length.
// Returns the bytes to append; the padding hides the entry count.
std::vector<uint8_t> SealFormat2Index(const std::vector<Format2Entry>& entries, const uint8_t header[kF2HeaderSize],
                                      const Format2Header& decodedHeader, const CFormat2Key& master,
                                      uint64_t payloadBefore);

// ---- Reading -------------------------------------------------------------

// OpenFormat2File keeps one decompressor per thread for the next file; this
// wipes and frees the calling thread's (threads that end free theirs).
void ReleaseFormat2Decompressor() noexcept;

// What the footer and header say, checked without a key.
struct Format2Layout {
    uint64_t payloadStart = 0;  // the header's first byte in the file
    uint64_t indexOffset = 0;   // the index's first byte in the file
    uint64_t indexLength = 0;
    Format2Header header;
    uint8_t headerBytes[kF2HeaderSize] = {};
    // The footer's BLAKE2b-256 of the header and the index, checked again
    // over the bytes OpenFormat2Index decrypts (the file may change between
    // the two reads).
    std::array<uint8_t, 32> indexChecksum{};
};

// True when the file ends in a format-2 footer magic (it is then read as
// format 2 or reported damaged; never read as the classic format).
bool EndsWithFormat2Footer(const CPositionalReader& file);

// Reads and checks the footer, the header and the index's checksum (magics,
// checksums, version, bounds of the cost and of every length against the
// file), all without a key. Damaged with `problem`, or IoError.
[[nodiscard]] ArchiveStatus LocateFormat2(const CPositionalReader& file, Format2Layout& layout, std::string& problem);

enum class Format2IndexStatus { Ok, WrongPassphrase, Damaged, IoError };

// Decrypts and parses the index with the master key. WrongPassphrase when
// it does not authenticate (its checksum was intact, so the key is wrong);
// Damaged when it authenticates but its contents break a rule (a name, a
// type, lengths that do not tile the data exactly, padding not zero).
// Entries come in stored order with dataOffset and fileNumber filled in.
[[nodiscard]] Format2IndexStatus OpenFormat2Index(const CPositionalReader& file, const Format2Layout& layout,
                                                  const CFormat2Key& master, std::vector<Format2Entry>& entries,
                                                  std::string& problem);

// Opens one file entry's stream: authenticates every chunk (in order, the
// last one final and no other), decompresses when the entry says so, checks
// the length against `size`, and hands the data to `sink` in pieces. Damaged
// with `problem` on any failure; IoError when the file cannot be read;
// Cancelled when the sink returns false. Bytes already handed to the sink
// before damage is found must be thrown away by the caller.
[[nodiscard]] ArchiveStatus OpenFormat2File(const CPositionalReader& file, const Format2Entry& entry,
                                            const CFormat2Key& master, const Format2Sink& sink, std::string& problem);

}  // namespace lockvane
