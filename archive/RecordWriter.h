// Appends file records and the trailer to a working archive. A record is
// appended whole or not at all: on any failure the archive is cut back to
// where the record began.
#pragma once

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
