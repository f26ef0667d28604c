// File records: the probe, optional compression, encryption in pieces, and
// the record's head and tail.
#include "archive/RecordWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/ReadAhead.h"
#include "format/RecordLayout.h"
#include "platform/ComponentRegistry.h"
#include "platform/FileUtil.h"
#include "platform/Io.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

// Files at least this large are read ahead on a thread of their own.
constexpr int64_t kReadAheadMin = 8 << 20;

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

void ShowTooLarge(CMessageHost& host, const std::string& sourcePath) {
    host.ShowMessage("The file is too large to encrypt (2 GB or more) : " + sourcePath, kEncryptionCaption,
                     MessageIcon::Error);
}

void ShowWriteFailure(CMessageHost& host, int error, const std::string& sourcePath) {
    host.ShowMessage(ArchiveWriteFailureText(error, sourcePath), kEncryptionCaption, MessageIcon::Error);
}

}  // namespace

bool ReadFileData(int fd, int64_t sourceLength, const FileDataSink& write, int64_t& total) {
    total = 0;
    std::unique_ptr<CReadAhead> reader;
    if (sourceLength >= kReadAheadMin) reader = CReadAhead::Start(fd, sourceLength, kPieceSize);
    if (reader) {
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t n = reader->Next(data);
            if (n < 0) return false;
            if (n == 0) return true;
            total += n;
            if (total > sourceLength || !write(data, std::size_t(n))) return true;
        }
    }
    std::vector<uint8_t>& in = ThreadPieceBuffers().read;
    std::size_t high = 0;  // how much of `in` held plaintext
    bool ok = true;
    for (;;) {
        ssize_t n = ReadFd(fd, in.data(), in.size());
        if (n > 0 && std::size_t(n) > high) high = std::size_t(n);
        if (n < 0) {
            high = in.size();
            ok = false;
            break;
        }
        if (n == 0) break;
        total += n;
        if (total > sourceLength) break;
        if (!write(in.data(), std::size_t(n))) break;
        if (std::size_t(n) < in.size()) {
            // A short read is the end of the file; a file that grows
            // after this still shows up as a length mismatch.
            uint8_t probe;
            ssize_t more = ReadFd(fd, &probe, 1);
            if (more > 0) total += more;
            if (more < 0) ok = false;
            break;
        }
    }
    SecureWipe(in.data(), high);
    return ok;
}

CFd OpenSourceFile(CMessageHost& host, const std::string& sourcePath, bool followLink, struct stat& st) {
    // The user's file must open, and must be a regular file (a device or
    // pipe would never end; a folder has no data). Its data is read through
    // this same descriptor.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    CFd source(io::Open(sourcePath.c_str(), flags));
    if (!source.Valid() || ::fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = source.Valid() || errno == ELOOP ? EINVAL : errno;
        host.ShowMessage(OpenFailureText(error, sourcePath) + sourcePath, kEncryptionCaption, MessageIcon::Error);
        return CFd();
    }
    return source;
}

RecordBuild BuildFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress, const std::string& sourcePath,
                            const std::string& archiveName, const std::string& stagingPath, CRecordOutput& out,
                            PendingRecord* pending, bool followLink, CCancelCheck* cancel) {
    // The probe: stored data is read through the descriptor it opened.
    struct stat st {};
    CFd source = OpenSourceFile(host, sourcePath, followLink, st);
    if (!source.Valid()) return RecordBuild::Failed;
    // The stored length is known before the data is read; the encrypting
    // pass checks that the file still has exactly this many bytes.
    const int64_t sourceLength = int64_t(st.st_size);
    if (!compress && sourceLength > kMaxDataLength) {
        ShowTooLarge(host, sourcePath);
        return RecordBuild::Failed;
    }

    std::unique_ptr<CCompressionComponent> component;
    if (compress) {
        component = CreateComponentAs<CCompressionComponent>(kCompressionProgId);
        if (!component) {
            host.ShowMessage("Unable to create Compression object", kEncryptionFileCaption, MessageIcon::Error);
            return RecordBuild::Failed;
        }
    }

    // A compressed stream's length is known only at its end: its padCount
    // is patched in then.
    const std::vector<uint8_t> head = EncodeRecordHead(key.token, compress ? 0 : PadCountFor(uint64_t(sourceLength)));
    if (!out.Append(head.data(), head.size())) {
        ShowWriteFailure(host, errno, sourcePath);
        return RecordBuild::OutputFailed;
    }

    CEncryptingSink sink(key.key, out, pending ? &pending->data : nullptr, cancel);
    if (compress) {
        if (component->CompressInto(source.Get(), stagingPath, sink) == 0) {
            if (sink.Cancelled()) return RecordBuild::Cancelled;
            if (sink.TooLarge()) {
                ShowTooLarge(host, sourcePath);
            } else if (sink.WriteFailed()) {
                ShowWriteFailure(host, sink.WriteError(), sourcePath);
                return RecordBuild::OutputFailed;
            } else {
                host.ShowMessage("Unable to compress" + sourcePath, kEncryptionFileCaption, MessageIcon::Error);
            }
            return RecordBuild::Failed;
        }
    } else {
        int64_t total = 0;
        const FileDataSink write = [&sink](const uint8_t* data, std::size_t size) { return sink.Write(data, size); };
        if (!ReadFileData(source.Get(), sourceLength, write, total)) {
            host.ShowMessage("Unable to read the file : " + sourcePath, kEncryptionCaption, MessageIcon::Error);
            return RecordBuild::Failed;
        }
        if (sink.Cancelled()) return RecordBuild::Cancelled;
        if (sink.WriteFailed()) {
            ShowWriteFailure(host, sink.WriteError(), sourcePath);
            return RecordBuild::OutputFailed;
        }
        if (total != sourceLength) {
            host.ShowMessage("The file changed while it was being encrypted : " + sourcePath, kEncryptionCaption,
                             MessageIcon::Error);
            return RecordBuild::Failed;
        }
    }
    if (!sink.Finish()) {
        ShowWriteFailure(host, sink.WriteError(), sourcePath);
        return RecordBuild::OutputFailed;
    }

    const int64_t dataLength = sink.Total();
    std::vector<uint8_t> tail = EncodeRecordTail(uint64_t(CbcOutputSize(dataLength)), key.token.size(), archiveName);
    const bool holding = sink.Holding();
    // A held record gets its data and this tail when it is completed.
    bool ok = holding || out.Append(tail.data(), tail.size());
    if (ok && compress) {
        const auto pad = EncodeLe32(PadCountFor(uint64_t(dataLength)));
        ok = out.Patch(PadCountOffset(key.token.size()), pad.data(), pad.size());
    }
    if (!ok) {
        ShowWriteFailure(host, errno, sourcePath);
        return RecordBuild::OutputFailed;
    }
    if (!holding) return RecordBuild::Built;
    pending->tail = std::move(tail);
    return RecordBuild::Held;
}

void CompleteHeldRecords(const CipherKey& key, HeldRecordJob* jobs, std::size_t count) {
    std::vector<CbcChain> chains;
    std::vector<uint8_t> ivs(8 * count);
    for (std::size_t i = 0; i < count; ++i) {
        CHeldData& data = jobs[i].record->data;
        uint8_t* iv = ivs.data() + 8 * i;
        std::memcpy(iv, kArchiveIv, 8);
        chains.push_back({data.Data(), data.Data(), int32_t(data.Size()), iv});
    }
    CbcEncryptChains(chains.data(), chains.size(), key);
    for (std::size_t i = 0; i < count; ++i) {
        HeldRecordJob& job = jobs[i];
        CHeldData& data = job.record->data;
        bool ok = data.Size() == 0 || job.out->Append(data.Data(), std::size_t(CbcOutputSize(int64_t(data.Size()))));
        if (ok) ok = job.out->Append(job.record->tail.data(), job.record->tail.size());
        if (!ok) ShowWriteFailure(*job.host, errno, job.sourcePath);
        job.completed = ok;
        data.Drop();
    }
    SecureWipe(ivs.data(), ivs.size());
}

bool AppendFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress, const std::string& sourcePath,
                      const std::string& archivePath, const std::string& archiveName) {
    CArchiveOutput archive;
    if (!archive.Open(archivePath)) {
        host.ShowMessage("Unable to write to the archive : " + archivePath, kEncryptionCaption, MessageIcon::Error);
        return false;
    }
    const off_t start = archive.End();
    archive.BeginRecord();
    const std::string staging =
        JoinPath(FolderOf(archivePath), "." + std::string(BareName(sourcePath)) + ".lockvane-stage");
    if (BuildFileRecord(host, key, compress, sourcePath, archiveName, staging, archive) == RecordBuild::Built)
        return true;
    // Cut the archive back so it holds only whole records.
    if (!archive.CutBack(start)) {
        // The record's message has told the user.
    }
    return false;
}

bool AppendArchiveTrailer(CMessageHost& host, const std::string& archivePath, uint32_t recordCount, bool compress) {
    CArchiveOutput archive;
    if (archive.Open(archivePath) && archive.AppendTrailer(recordCount, compress)) return true;
    host.ShowMessage("Unable to write to the archive : " + archivePath, kEncryptionCaption, MessageIcon::Error);
    return false;
}

}  // namespace lockvane
