// File records: the probe, optional compression, encryption in pieces and
// the append, with every failure undone before it is reported.
#include "archive/RecordWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/ComponentRegistry.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/WorkingFolder.h"

namespace lockvane {
namespace {

// Read and encrypt in pieces of this size: a multiple of the cipher block,
// so the output is the same as encrypting the whole stream at once.
constexpr std::size_t kPieceSize = 64 * 1024;

class CFd {
public:
    explicit CFd(int fd = -1) : m_nFd(fd) {}
    ~CFd() { if (m_nFd >= 0) ::close(m_nFd); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const noexcept { return m_nFd; }
    bool Valid() const noexcept { return m_nFd >= 0; }
private:
    int m_nFd;
};

// The open failure's text: a missing file and a missing folder on its way
// are told apart, as the user can act on either.
std::string OpenFailureText(int error, const std::string& path) {
    if (error == ENOENT) {
        std::string parent = ParentFolderOf(path);
        if (parent.empty() || IsDirectory(parent)) return kFileNotFoundText;
        return kPathNotFoundText;
    }
    if (error == ENOTDIR) return kPathNotFoundText;
    if (error == EBUSY || error == ETXTBSY) return kSharingViolationText;
    return kUnableToOpenText;
}

bool WriteAll(int fd, const uint8_t* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

ssize_t ReadSome(int fd, uint8_t* data, std::size_t size) noexcept {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    StoreLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

// Stages the compressed form of `sourcePath` in the working folder and gives
// its path. The component is handed a link to the source rather than a
// copy, so no plaintext copy of the user's file is ever written; link and
// output are removed by the caller through `staged`.
bool CompressToWorkingFolder(CMessageHost& host, const std::string& sourcePath, std::string& dataPath,
                             std::vector<std::string>& staged) {
    std::unique_ptr<CCompressionComponent> component =
        CreateComponentAs<CCompressionComponent>(kCompressionProgId);
    if (!component) {
        host.ShowMessage("Unable to create Compression object", kEncryptionFileCaption, MessageIcon::Error);
        return false;
    }
    std::string folder = CurrentWorkingFolder();
    if (folder.empty()) folder = "/tmp";
    std::string absolute = sourcePath;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + sourcePath;
    }
    std::string link = folder + "/" + std::string(BareName(sourcePath));
    ::unlink(link.c_str());
    ::unlink((link + ".cmp").c_str());
    staged.push_back(link);
    staged.push_back(link + ".cmp");
    if (::symlink(absolute.c_str(), link.c_str()) != 0 || component->Compress(link) == 0) {
        host.ShowMessage("Unable to compress" + sourcePath, kEncryptionFileCaption, MessageIcon::Error);
        return false;
    }
    dataPath = link + ".cmp";
    return true;
}

struct StagedFiles {
    std::vector<std::string> paths;
    ~StagedFiles() {
        for (auto& p : paths) ::unlink(p.c_str());
    }
};

}  // namespace

bool AppendFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress, const std::string& sourcePath,
                      const std::string& archivePath, const std::string& archiveName) {
    // The probe: the user's file must open, and must be a regular file (a
    // device or pipe would never end; a folder has no data).
    {
        CFd probe(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!probe.Valid() || ::fstat(probe.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            int error = probe.Valid() ? EINVAL : errno;
            host.ShowMessage(OpenFailureText(error, sourcePath) + sourcePath, kEncryptionCaption, MessageIcon::Error);
            return false;
        }
        if (!compress && int64_t(st.st_size) > kMaxDataLength) {
            host.ShowMessage("The file is too large to encrypt (2 GB or more) : " + sourcePath, kEncryptionCaption,
                             MessageIcon::Error);
            return false;
        }
    }

    StagedFiles staged;
    std::string dataPath = sourcePath;
    if (compress && !CompressToWorkingFolder(host, sourcePath, dataPath, staged.paths)) return false;

    CFd data(::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!data.Valid()) return false;
    struct stat st {};
    if (::fstat(data.Get(), &st) != 0) return false;
    // The length is known before the data is read; the encrypting pass
    // checks that the file still has exactly this many bytes.
    int64_t dataLength = int64_t(st.st_size);
    if (dataLength > kMaxDataLength) {
        host.ShowMessage("The file is too large to encrypt (2 GB or more) : " + sourcePath, kEncryptionCaption,
                         MessageIcon::Error);
        return false;
    }
    uint32_t padCount = uint32_t((8 - dataLength % 8) % 8);

    CFd archive(::open(archivePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!archive.Valid()) {
        host.ShowMessage("Unable to write to the archive : " + archivePath, kEncryptionCaption, MessageIcon::Error);
        return false;
    }
    off_t recordStart = ::lseek(archive.Get(), 0, SEEK_END);

    std::vector<uint8_t> head;
    Put32(head, kRecordKind);
    Put32(head, uint32_t(key.token.size()));
    head.insert(head.end(), key.token.begin(), key.token.end());
    Put32(head, padCount);

    std::vector<uint8_t> in(kPieceSize), out(kPieceSize);
    uint8_t iv[8];
    std::memcpy(iv, kArchiveIv, sizeof iv);
    int64_t total = 0;
    const char* failure = nullptr;
    bool ok = recordStart >= 0 && WriteAll(archive.Get(), head.data(), head.size());
    while (ok) {
        ssize_t n = ReadSome(data.Get(), in.data(), in.size());
        if (n < 0) {
            failure = "Unable to read the file : ";
            ok = false;
            break;
        }
        if (n == 0) break;
        total += n;
        if (total > dataLength) break;
        std::size_t outLength = std::size_t(CbcOutputSize(n));
        CbcTransform(in.data(), out.data(), int32_t(n), key.key, iv, true);
        ok = WriteAll(archive.Get(), out.data(), outLength);
        if (std::size_t(n) < in.size()) {
            // A short read is the end of the file; a file that grows after
            // this still shows up as a length mismatch below.
            uint8_t probe;
            ssize_t more = ReadSome(data.Get(), &probe, 1);
            if (more > 0) total += more;
            break;
        }
    }
    if (ok && total != dataLength) {
        failure = "The file changed while it was being encrypted : ";
        ok = false;
    }
    SecureWipe(in.data(), in.size());
    SecureWipe(iv, sizeof iv);

    if (ok) {
        std::vector<uint8_t> tail;
        Put32(tail, uint32_t(12 + key.token.size() + uint64_t(CbcOutputSize(dataLength))));
        tail.insert(tail.end(), archiveName.begin(), archiveName.end());
        Put32(tail, uint32_t(archiveName.size()));
        ok = WriteAll(archive.Get(), tail.data(), tail.size());
    }
    if (!ok) {
        int error = errno;
        // Cut the archive back so it holds only whole records.
        if (recordStart >= 0 && ::ftruncate(archive.Get(), recordStart) != 0) {
            // Nothing more can be done; the message below still tells the user.
        }
        if (failure) {
            host.ShowMessage(failure + sourcePath, kEncryptionCaption, MessageIcon::Error);
        } else {
            host.ShowMessage("Unable to write to the archive (" + std::string(std::strerror(error)) +
                                 ") while encrypting : " + sourcePath,
                             kEncryptionCaption, MessageIcon::Error);
        }
        return false;
    }
    return true;
}

bool AppendFileRecord(CMessageHost& host, const std::string& passphrase, bool compress,
                      const std::string& sourcePath, const std::string& archivePath, const TokenBytes& token,
                      const std::string& archiveName) {
    CArchiveKey key(passphrase);
    key.token = token;
    return AppendFileRecord(host, key, compress, sourcePath, archivePath, archiveName);
}

bool AppendArchiveTrailer(CMessageHost& host, const std::string& archivePath, uint32_t recordCount,
                          bool compress) {
    CFd archive(::open(archivePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    off_t start = archive.Valid() ? ::lseek(archive.Get(), 0, SEEK_END) : -1;
    uint8_t trailer[8];
    StoreLe32(trailer, recordCount);
    StoreLe32(trailer + 4, compress ? kStorageCompressed : kStorageStored);
    if (start >= 0 && WriteAll(archive.Get(), trailer, sizeof trailer)) return true;
    if (start >= 0 && ::ftruncate(archive.Get(), start) != 0) {
        // Reported below either way.
    }
    host.ShowMessage("Unable to write to the archive : " + archivePath, kEncryptionCaption, MessageIcon::Error);
    return false;
}

}  // namespace lockvane
