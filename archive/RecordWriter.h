// Appends file records and the trailer to a working archive. A record is
// appended whole or not at all: on any failure the archive is cut back to
// where the record began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/ArchiveFormat.h"
#include "platform/MessageHost.h"

namespace lockvane {

// Messages about a file that cannot be opened; the path is appended.
inline constexpr const char* kFileNotFoundText = "The system cannot find the file specified  : ";
inline constexpr const char* kPathNotFoundText = "The system cannot find the Path specified  : ";
inline constexpr const char* kSharingViolationText =
    "The process cannot access the file because it is being used by another process   : ";
inline constexpr const char* kUnableToOpenText = "Unable to open the file : ";
inline constexpr const char* kEncryptionCaption = "Encryption";
inline constexpr const char* kEncryptionFileCaption = "Encryption - File";

// Where one record's bytes go while it is built: appended in order, with
// a 4-byte field patched afterwards (padCount precedes the data but is known
// only once a compressed stream has ended). Patches only ever touch the
// record's first kRecordHeadMax bytes.
class CRecordOutput {
public:
    virtual ~CRecordOutput() = default;
    [[nodiscard]] virtual bool Append(const uint8_t* data, std::size_t size) = 0;
    [[nodiscard]] virtual bool Patch(uint64_t offset, const uint8_t* data, std::size_t size) = 0;
    // The message for a failed Append or Patch (errno `error`).
    virtual std::string FailureText(int error, const std::string& sourcePath) const;
};

// recordKind, tokenLength, the longest token and padCount.
inline constexpr std::size_t kRecordHeadMax = 12 + 8 * ((kMaxPassphraseLength + 7) / 8);

// Builds the whole record of one file into `out`: the probe, compression
// through the component (which may stage a link to the file at
// `stagingPath`), and encryption. The file is read once. On failure its
// message goes to `host` and false comes back; `out` then holds a partial
// record that the caller throws away.
[[nodiscard]] bool BuildFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress,
                                   const std::string& sourcePath, const std::string& archiveName,
                                   const std::string& stagingPath, CRecordOutput& out);

// The message for an archive that cannot take a record's bytes.
std::string ArchiveWriteFailureText(int error, const std::string& sourcePath);

// Encrypts one file and appends its record, named `archiveName`. With
// `compress`, the file goes through the compression component first (its
// output is staged in the current working folder). Shows its own message
// on failure and returns false; nothing of the record is then left behind.
[[nodiscard]] bool AppendFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress,
                                    const std::string& sourcePath, const std::string& archivePath,
                                    const std::string& archiveName);

// The same with the key built from the passphrase for this one record.
[[nodiscard]] bool AppendFileRecord(CMessageHost& host, const std::string& passphrase, bool compress,
                                    const std::string& sourcePath, const std::string& archivePath,
                                    const TokenBytes& token, const std::string& archiveName);

// Appends fileCount and storageMode (1 compressed, 2 stored). A failed
// write is reported and undone.
[[nodiscard]] bool AppendArchiveTrailer(CMessageHost& host, const std::string& archivePath,
                                        uint32_t recordCount, bool compress);

}  // namespace lockvane
