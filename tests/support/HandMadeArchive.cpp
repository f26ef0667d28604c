// Hand-made archives: the format's own encoders, with the fields a test asks
// to lie about.
#include "HandMadeArchive.h"

#include <sys/stat.h>
#include <zstd.h>

#include <stdexcept>

#include "cipher/Cipher.h"
#include "format/RecordLayout.h"

namespace lockvane::test {

// Output begins with the `before` bytes. Each record then gets its head, its CBC-encrypted stream
// and its tail. Any field the record leaves unset falls back to what the archive key or the
// stream's length gives, so a test only sets the fields it wants to lie about.
Bytes HandArchive::Build() const {
    Bytes out = before;
    CArchiveKey key(passphrase);
    for (const HandRecord& r : records) {
        const TokenBytes token = r.token.value_or(key.token);
        Bytes head = EncodeRecordHead(token, r.padCount.value_or(PadCountFor(r.stream.size())));
        // The kind is written over the encoded head's first byte after encoding. Only the low byte
        // of recordKind lands there.
        head[0] = uint8_t(r.recordKind);
        out.insert(out.end(), head.begin(), head.end());
        // An empty stream is never passed to CbcTransform, so the buffer stays as allocated,
        // CbcOutputSize(0) zeroed bytes.
        Bytes cipher(std::size_t(CbcOutputSize(int64_t(r.stream.size()))));
        uint8_t iv[8];
        // A fresh copy of kArchiveIv for every record, so each record starts from the same IV
        // whatever CbcTransform does to the buffer.
        std::copy(std::begin(kArchiveIv), std::end(kArchiveIv), iv);
        if (!r.stream.empty()) CbcTransform(r.stream.data(), cipher.data(), int32_t(r.stream.size()), key.key, iv, true);
        out.insert(out.end(), cipher.begin(), cipher.end());
        Bytes tail = EncodeRecordTail(cipher.size(), token.size(), r.name);
        out.insert(out.end(), tail.begin(), tail.end());
    }
    auto trailer = EncodeTrailer(fileCount.value_or(uint32_t(records.size())), compressed);
    if (storageMode) {
        // When set, the storage mode replaces trailer bytes 4 to 7 as little-endian 32 bits,
        // whatever EncodeTrailer put there from `compressed`.
        auto mode = EncodeLe32(*storageMode);
        std::copy(mode.begin(), mode.end(), trailer.begin() + 4);
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

void HandArchive::WriteWithStub(const std::string& path) const {
    // The stub is the recipient system's Unsealer.exe, so the file runs under the same runner as
    // the other recipient programs.
    Bytes bytes = ReadFileBytes(RecipientProgram("Unsealer.exe"));
    Bytes appended = Build();
    bytes.insert(bytes.end(), appended.begin(), appended.end());
    WriteFileBytes(path, bytes);
    if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path);
}

// The context is freed before the result is checked, so an error throws without leaking it.
Bytes ZstdFrame(const Bytes& data, bool checksum) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    Bytes frame(ZSTD_compressBound(data.size()));
    std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
    frame.resize(n);
    return frame;
}

// For example, parts 3, partLength 2 and letter 'a' give "aa\aa\aa". Parts 0 gives an empty name.
std::string DeepName(std::size_t parts, std::size_t partLength, char letter) {
    std::string part(partLength, letter);
    std::string name;
    name.reserve(parts * (partLength + 1));
    for (std::size_t i = 0; i < parts; ++i) {
        if (i) name += '\\';
        name += part;
    }
    return name;
}

}  // namespace lockvane::test
