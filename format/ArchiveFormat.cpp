// The passphrase token and the archive key.
#include "format/ArchiveFormat.h"

#include <cstring>

#include "platform/ByteOrder.h"

namespace lockvane {
namespace {

void BuildKey(CipherKey& key, std::string_view passphrase) {
    // An empty text never reaches here from the front ends; a one-byte key
    // of zero keeps the schedule defined all the same.
    static const uint8_t zero = 0;
    const uint8_t* bytes = passphrase.empty() ? &zero : reinterpret_cast<const uint8_t*>(passphrase.data());
    SetCipherKey(key, passphrase.empty() ? 1 : int(passphrase.size()), bytes);
}

TokenBytes TokenWithKey(const CipherKey& key, std::string_view passphrase) {
    std::size_t groups = (passphrase.size() + 7) / 8;
    TokenBytes token(groups * 8, 0);
    std::memcpy(token.data(), passphrase.data(), passphrase.size());
    for (std::size_t g = 0; g < groups; ++g) {
        uint8_t* p = token.data() + 8 * g;
        // The token uses little-endian words, unlike the big-endian CBC stream.
        CipherBlock block{LoadLe32(p), LoadLe32(p + 4)};
        EncryptBlock(block, key);
        StoreLe32(p, block.left);
        StoreLe32(p + 4, block.right);
    }
    return token;
}

}  // namespace

TokenBytes MakePassphraseToken(std::string_view passphrase) {
    CipherKey key;
    BuildKey(key, passphrase);
    return TokenWithKey(key, passphrase);
}

CArchiveKey::CArchiveKey(std::string_view passphrase) {
    BuildKey(key, passphrase);
    token = TokenWithKey(key, passphrase);
}

CArchiveKey::~CArchiveKey() { SecureWipe(token.data(), token.size()); }

bool TokenMatches(const TokenBytes& token, std::string_view passphrase) {
    TokenBytes candidate = MakePassphraseToken(passphrase);
    bool same = candidate.size() == token.size();
    // Compare every byte regardless, so the time taken says nothing.
    uint8_t diff = 0;
    for (std::size_t i = 0; same && i < token.size(); ++i) diff |= uint8_t(candidate[i] ^ token[i]);
    SecureWipe(candidate.data(), candidate.size());
    return same && diff == 0;
}

bool IsStorableArchiveName(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('\\', start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace lockvane
