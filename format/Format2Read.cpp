// Format 2's reading side: the key derivation, the index (authenticated,
// then every rule checked) and a file's stream (every chunk authenticated in
// order, decompressed within bounds, its length checked).
#include "format/Format2.h"

#include <algorithm>
#include <memory>

#include "format/Format2Internal.h"

namespace lockvane {
using namespace format2_detail;

namespace {

// Turns the index's type byte into the word used in damage messages; types 1 to 3 are the only
// ones ReadIndex accepts, and any other byte gives "entry".
const char* EntryTypeWord(uint8_t type) {
    switch (type) {
    case 1: return "file";
    case 2: return "folder";
    case 3: return "link";
    default: return "entry";
    }
}

// Why `name` cannot be an entry's name, or nullptr: '/' only between
// non-empty parts, no "." or "..", no NUL.
const char* NameFault(std::string_view name) {
    // Checked first, so the name.front() below always has a character to look at.
    if (name.empty()) return "is empty";
    if (name.find('\0') != std::string_view::npos) return "holds a NUL byte";
    if (name.front() == '/') return "starts with '/'";
    std::size_t start = 0;
    // Walks the parts between slashes. For "a//b" the first part is "a", start moves to 2, the
    // next slash is at 2, so the part is empty and the name is refused; "a/" fails the same way on
    // the empty part after the slash.
    for (;;) {
        const std::size_t slash = name.find('/', start);
        // With no slash left, npos as the length takes the rest of the name as the last part.
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part.empty()) return "has an empty part";
        if (part == "." || part == "..") return "has a \".\" or \"..\" part";
        if (slash == std::string_view::npos) return nullptr;
        start = slash + 1;
    }
}

// One decompressor per thread, kept from one file to the next: a fresh one
// allocates its window (megabytes for a frame of any size), faults it in and
// wipes it again for every small file. Reset before each file. It still
// holds the last file's window, so it is wiped and freed when the thread
// ends or when the run lets it go (ReleaseFormat2Decompressor).
struct CCachedDecompressor {
    // Owned by the cache while it sits here; it is null while a file has taken it.
    ZSTD_DCtx* pContext = nullptr;
    ~CCachedDecompressor() { Release(); }
    void Release() noexcept {
        if (pContext) ZSTD_freeDCtx(pContext);
        pContext = nullptr;
    }
};
// Each thread has its own cache, and its destructor frees that thread's context when the thread
// ends.
thread_local CCachedDecompressor t_decompressor;

// Moves the context out of the cache, so a file being read owns it alone. A full reset drops the
// last file's parameters, which is why windowLogMax is set again for each file. If the reset
// fails, that context is freed and a fresh one with the wiping allocator is made instead; the
// result is null when creation fails.
ZSTD_DCtx* TakeDecompressor() {
    ZSTD_DCtx* context = t_decompressor.pContext;
    t_decompressor.pContext = nullptr;
    if (context && ZSTD_isError(ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters))) {
        ZSTD_freeDCtx(context);
        context = nullptr;
    }
    return context ? context : ZSTD_createDCtx_advanced(kWipedZstdMemory);
}

void GiveBackDecompressor(ZSTD_DCtx* context) {
    // Any context already cached is freed first, so the cache holds one context at most and none
    // is lost.
    t_decompressor.Release();
    t_decompressor.pContext = context;
}

}  // namespace

// Frees only the calling thread's decompressor; other threads keep theirs.
void ReleaseFormat2Decompressor() noexcept { t_decompressor.Release(); }

// sodium_init returns 0 on the first success and 1 when libsodium is already initialised, so
// calling this again still reports success; only -1 is a failure.
bool InitFormat2Crypto() noexcept { return sodium_init() >= 0; }

// Argon2id over the passphrase, using the header's salt and cost, so the same passphrase and
// header always give the same master key. It returns false when crypto_pwhash fails, for example
// when the memory limit cannot be met.
bool DeriveFormat2Master(std::string_view passphrase, const Format2Header& header, CFormat2Key& master) {
    return crypto_pwhash(master.Data(), kF2KeySize, passphrase.data(), passphrase.size(), header.salt.data(),
                         header.cost.opslimit, std::size_t(header.cost.memlimit), crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// Subkey 0 seals the index, and subkey 1 + fileNumber seals each file's stream, so no two streams
// in an archive share a key.
void DeriveFormat2Subkey(const CFormat2Key& master, uint64_t id, CFormat2Key& subkey) {
    crypto_kdf_derive_from_key(subkey.Data(), kF2KeySize, id, kF2KdfContext, master.Data());
}
namespace {

Format2IndexStatus ReadIndex(const CPositionalReader& file, const Format2Layout& layout, const CFormat2Key& master,
                             std::vector<Format2Entry>& entries, std::string& problem) {
    const auto damaged = [&problem](std::string text) {
        problem = std::move(text);
        return Format2IndexStatus::Damaged;
    };
    // At least 8 bytes of count plus the tag are needed. The upper limit bounds the allocation
    // below, and the index has to begin after the header so that the data area cannot have a
    // negative length.
    if (layout.indexLength < kMinIndexLength || layout.indexLength > kF2MaxIndexLength ||
        !file.Holds(layout.indexOffset, layout.indexLength) ||
        layout.indexOffset < layout.payloadStart + kF2HeaderSize)
        return damaged("the archive's index lies outside the archive");
    std::vector<uint8_t> sealed(std::size_t(layout.indexLength));
    if (!file.ReadAt(layout.indexOffset, sealed.data(), sealed.size())) {
        problem = "the archive cannot be read";
        return Format2IndexStatus::IoError;
    }
    uint8_t check[kIndexChecksumSize];
    // The checksum is checked before decryption, so a header and an index from two different
    // archives are reported as damage rather than as a wrong passphrase.
    IndexChecksum(check, layout.headerBytes, sealed.data(), sealed.size());
    if (sodium_memcmp(check, layout.indexChecksum.data(), sizeof check) != 0)
        return damaged("the archive's index or header does not match the index checksum");

    CFormat2Key indexKey;
    DeriveFormat2Subkey(master, 0, indexKey);
    CWipedBuffer plain(sealed.size() - kIndexTagSize);
    unsigned long long plainLength = 0;
    // The header bytes are the associated data. Once the checksum has matched, a failure here is
    // put down to the key, and so to the passphrase.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.Data(), &plainLength, nullptr, sealed.data(), sealed.size(),
                                                   layout.headerBytes, kF2HeaderSize,
                                                   layout.header.indexNonce.data(), indexKey.Data()) != 0) {
        problem = "the passphrase is wrong";
        return Format2IndexStatus::WrongPassphrase;
    }

    // From here on the index is the sealer's own: a broken rule is damage
    // (or a sealer's fault), never a reason to read outside the bytes.
    const uint8_t* p = plain.Data();
    const uint8_t* const end = p + plainLength;
    // kMinIndexLength guarantees at least 8 bytes of plaintext, so the count can always be read.
    const uint64_t count = GetLe64(p);
    p += 8;
    // Every entry takes at least 44 fixed bytes plus one name byte. With 1000 bytes left, 1000 /
    // 45 = 22, so a count of 23 is refused before anything is allocated.
    if (count > uint64_t(end - p) / (kEntryFixedSize + 1)) return damaged("the index gives more entries than it holds");
    // The count is only a claim until the entries are read: room for a
    // bounded number up front, the rest as they prove to be there.
    entries.reserve(std::size_t(std::min<uint64_t>(count, 4096)));
    const uint64_t dataStart = layout.payloadStart + kF2HeaderSize;
    // This cannot underflow, because indexOffset was checked to be at or past dataStart.
    const uint64_t dataLength = layout.indexOffset - dataStart;
    uint64_t dataUsed = 0;
    uint64_t fileNumber = 0;
    // File entries take the data area in index order, each one directly after the last, and only
    // files advance fileNumber.
    for (uint64_t i = 0; i < count; ++i) {
        const std::string where = "entry " + std::to_string(i + 1) + " of the index ";
        if (uint64_t(end - p) < kEntryFixedSize) return damaged(where + "is cut short");
        const uint8_t type = p[0], flags = p[1];
        Format2Entry e;
        if (type < 1 || type > 3) return damaged(where + "has an unknown type");
        e.type = Format2EntryType(type);
        const bool isFile = e.type == Format2EntryType::File;
        // Only a file may carry the compressed flag; folders and links must have no flags at all.
        if ((flags & ~kFlagCompressed) != 0 || (!isFile && flags != 0))
            return damaged(where + "has unknown flags");
        if (p[2] != 0 || p[3] != 0) return damaged(where + "has reserved bytes set");
        e.compressed = (flags & kFlagCompressed) != 0;
        e.mode = GetLe32(p + 4);
        e.mtimeSeconds = int64_t(GetLe64(p + 8));
        e.mtimeNanoseconds = GetLe32(p + 16);
        e.size = GetLe64(p + 20);
        e.dataLength = GetLe64(p + 28);
        const uint32_t nameLength = GetLe32(p + 36), targetLength = GetLe32(p + 40);
        p += kEntryFixedSize;
        if (e.mode > kMaxMode) return damaged(where + "has a mode out of bounds");
        if (e.mtimeNanoseconds >= kNanosecondsPerSecond) return damaged(where + "has a time out of bounds");
        if (nameLength < 1 || nameLength > kMaxF2NameLength) return damaged(where + "has a name length out of bounds");
        const bool isLink = e.type == Format2EntryType::Link;
        // A link needs a target of 1 to 65535 bytes; any other entry must have none.
        if (isLink ? targetLength < 1 || targetLength > kMaxF2NameLength : targetLength != 0)
            return damaged(where + "has a link target length out of bounds");
        // The two lengths are added in 64 bits, so the sum cannot wrap.
        if (uint64_t(nameLength) + targetLength > uint64_t(end - p)) return damaged(where + "is cut short");
        e.name.assign(reinterpret_cast<const char*>(p), nameLength);
        p += nameLength;
        e.target.assign(reinterpret_cast<const char*>(p), targetLength);
        p += targetLength;
        if (const char* fault = NameFault(e.name))
            return damaged(where + "(a " + EntryTypeWord(type) + ") has a name that " + fault);
        // A target is checked only for NUL bytes; unlike a name, it may hold '/', "." or "..".
        if (e.target.find('\0') != std::string::npos) return damaged(where + "has a link target with a NUL byte");
        if (isFile) {
            uint64_t chunks = 0, last = 0;
            if (!CutStream(e.dataLength, chunks, last))
                return damaged(where + "gives a data length no stream has");
            uint64_t stored = 0;
            // A stored file's stream has an exact length. A size of 0 still has one final chunk,
            // so its length is the header plus one chunk overhead.
            if (!e.compressed && (!StoredStreamLength(e.size, stored) || stored != e.dataLength))
                return damaged(where + "gives a data length that does not fit its size");
            // Written as a subtraction so nothing can overflow; dataUsed never exceeds dataLength.
            if (e.dataLength > dataLength - dataUsed) return damaged("the index gives more data than the archive holds");
            e.dataOffset = dataStart + dataUsed;
            e.fileNumber = fileNumber++;
            dataUsed += e.dataLength;
        } else if (e.size != 0 || e.dataLength != 0) {
            return damaged(where + "(a " + std::string(EntryTypeWord(type)) + ") gives a size");
        }
        entries.push_back(std::move(e));
    }
    // The file streams must fill the whole gap between the header and the index, with no bytes
    // left unclaimed.
    if (dataUsed != dataLength) return damaged("the index accounts for less data than the archive holds");
    const uint64_t used = uint64_t(p - plain.Data());
    // Both the padding's length and its contents are fixed, so the plaintext has only one valid
    // form.
    if (Format2PaddedLength(used) != plainLength) return damaged("the index's padding has the wrong length");
    for (; p < end; ++p)
        if (*p != 0) return damaged("the index's padding is not zero");
    return Format2IndexStatus::Ok;
}

}  // namespace

// The entries are read into a local vector, so on any failure the caller gets an empty list, never
// a partial one.
Format2IndexStatus OpenFormat2Index(const CPositionalReader& file, const Format2Layout& layout,
                                    const CFormat2Key& master, std::vector<Format2Entry>& entries,
                                    std::string& problem) {
    // Entries are handed out only from an index that is sound throughout.
    std::vector<Format2Entry> read;
    const Format2IndexStatus status = ReadIndex(file, layout, master, read, problem);
    entries.clear();
    if (status == Format2IndexStatus::Ok) entries = std::move(read);
    return status;
}

ArchiveStatus OpenFormat2File(const CPositionalReader& file, const Format2Entry& entry, const CFormat2Key& master,
                              const Format2Sink& sink, std::string& problem) {
    const auto damaged = [&problem](std::string text) {
        problem = std::move(text);
        return ArchiveStatus::Damaged;
    };
    const auto unreadable = [&problem] {
        problem = "the archive cannot be read";
        return ArchiveStatus::IoError;
    };
    if (entry.type != Format2EntryType::File) return damaged("the entry is not a file");
    uint64_t chunks = 0, lastSealed = 0;
    // The lengths are checked here too, so the chunk loop reads only whole chunks that lie inside
    // the file.
    if (!CutStream(entry.dataLength, chunks, lastSealed)) return damaged("its data length is no stream's");
    if (!file.Holds(entry.dataOffset, entry.dataLength)) return damaged("its data lies outside the archive");

    CFormat2Key key;
    // Uses the same subkey number the sealer used for this file.
    DeriveFormat2Subkey(master, 1 + entry.fileNumber, key);
    uint8_t streamHeader[kF2StreamHeaderSize];
    if (!file.ReadAt(entry.dataOffset, streamHeader, sizeof streamHeader)) return unreadable();
    CStreamState stream;
    if (crypto_secretstream_xchacha20poly1305_init_pull(&stream.state, streamHeader, key.Data()) != 0)
        return damaged("its data's header is damaged");

    // Back to the thread's cache when this file is done, whatever the outcome.
    struct CGiveBack {
        ZSTD_DCtx* pContext = nullptr;
        ~CGiveBack() {
            if (pContext) GiveBackDecompressor(pContext);
        }
    } decompressor;
    std::unique_ptr<CWipedBuffer> decompressed;
    if (entry.compressed) {
        decompressor.pContext = TakeDecompressor();
        if (!decompressor.pContext) return damaged("out of memory");
        // A window log of 27 allows at most a 128 MiB window (2^27 bytes); a frame asking for more
        // fails in ZSTD_decompressStream.
        if (ZSTD_isError(ZSTD_DCtx_setParameter(decompressor.pContext, ZSTD_d_windowLogMax, kMaxWindowLog)))
            return damaged("the decompressor cannot be set up");
        decompressed = std::make_unique<CWipedBuffer>(ZSTD_DStreamOutSize());
    }

    CWipedBuffer sealed(kSealedChunkSize);
    CWipedBuffer plain(kF2ChunkSize);
    uint64_t delivered = 0;
    bool frameDone = false;
    // Hands `size` bytes of the file to the sink, never more than its size.
    const auto deliver = [&](const uint8_t* data, std::size_t size) -> ArchiveStatus {
        // delivered never exceeds entry.size, so the subtraction cannot wrap.
        if (size > entry.size - delivered) return damaged("it holds more data than its size");
        delivered += size;
        // Empty pieces are counted but never passed to the sink.
        if (size && !sink(data, size)) {
            problem = "stopped";
            return ArchiveStatus::Cancelled;
        }
        return ArchiveStatus::Ok;
    };
    uint64_t offset = entry.dataOffset + kF2StreamHeaderSize;
    for (uint64_t n = 0; n < chunks; ++n) {
        const bool last = n + 1 == chunks;
        // Every chunk is full-sized except the last, whose length comes from CutStream.
        const std::size_t sealedSize = last ? std::size_t(lastSealed) : kSealedChunkSize;
        if (!file.ReadAt(offset, sealed.Data(), sealedSize)) return unreadable();
        offset += sealedSize;
        unsigned long long plainSize = 0;
        unsigned char tag = 0;
        if (crypto_secretstream_xchacha20poly1305_pull(&stream.state, plain.Data(), &plainSize, &tag, sealed.Data(),
                                                       sealedSize, nullptr, 0) != 0)
            return damaged("chunk " + std::to_string(n + 1) + " of its data fails authentication");
        // The chunk count comes from the length, so a stream cut short or extended shows up as a
        // wrong tag on one of these chunks.
        if (last && tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL)
            return damaged("its data ends before its final chunk");
        if (!last && tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
            return damaged("chunk " + std::to_string(n + 1) + " of its data is marked final too early");
        if (!entry.compressed) {
            if (ArchiveStatus s = deliver(plain.Data(), std::size_t(plainSize)); s != ArchiveStatus::Ok) return s;
            continue;
        }
        ZSTD_inBuffer in{plain.Data(), std::size_t(plainSize), 0};
        // One chunk's plaintext may take several calls, each one emptying at most one output
        // buffer.
        while (in.pos < in.size) {
            // Only one frame is allowed: any input left over after the frame has ended is damage.
            if (frameDone) return damaged("its compressed data goes on after its frame");
            ZSTD_outBuffer out{decompressed->Data(), decompressed->Size(), 0};
            const std::size_t result = ZSTD_decompressStream(decompressor.pContext, &out, &in);
            if (ZSTD_isError(result))
                return damaged(std::string("its compressed data is damaged (") + ZSTD_getErrorName(result) + ")");
            if (ArchiveStatus s = deliver(decompressed->Data(), out.pos); s != ArchiveStatus::Ok) return s;
            if (result == 0) frameDone = true;
        }
    }
    if (entry.compressed) {
        // Output zstd still holds back once all input is in.
        while (!frameDone) {
            ZSTD_inBuffer in{nullptr, 0, 0};
            ZSTD_outBuffer out{decompressed->Data(), decompressed->Size(), 0};
            const std::size_t result = ZSTD_decompressStream(decompressor.pContext, &out, &in);
            if (ZSTD_isError(result))
                return damaged(std::string("its compressed data is damaged (") + ZSTD_getErrorName(result) + ")");
            if (ArchiveStatus s = deliver(decompressed->Data(), out.pos); s != ArchiveStatus::Ok) return s;
            if (result == 0) frameDone = true;
            else if (out.pos == 0) return damaged("its compressed data ends inside its frame");
        }
    }
    // Together with the check in deliver, this makes the output exactly entry.size bytes long.
    if (delivered != entry.size) return damaged("it holds less data than its size");
    return ArchiveStatus::Ok;
}

}  // namespace lockvane
