// Builds the file record of one file: the probe, optional compression,
// encryption in pieces, and the record's head and tail around the data. A
// record that fails is thrown away whole by whoever holds its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive/ArchiveOutput.h"
#include "archive/EncryptingSink.h"
#include "format/ArchiveFormat.h"
#include "platform/MessageHost.h"

namespace lockvane {

// Messages about a file that cannot be opened; the path is appended.
inline constexpr const char* kFileNotFoundText = "The system cannot find the file specified  : ";
inline constexpr const char* kPathNotFoundText = "The system cannot find the Path specified  : ";
inline constexpr const char* kSharingViolationText =
    "The process cannot access the file because it is being used by another process   : ";
inline constexpr const char* kUnableToOpenText = "Unable to open the file : ";
inline constexpr const char* kUnstorableNameText =
    "Unable to encrypt the file: its name holds a '\\' that would make an empty or \"..\" folder name : ";

enum class RecordBuild {
    Failed,        // the file could not be sealed; its message has gone to the host
    OutputFailed,  // the record's output refused bytes (a full disk); told as well
    Cancelled,     // the run was stopped part-way through the file; nothing told
    Built,         // the whole record is in the output
    Held,          // the head is in the output; the data waits in the pending record
};
// In every case but Built and Held the output holds a partial record that
// the caller throws away.

// A record whose data stream was kept in memory: its data, and the tail
// that follows the data once it is encrypted (CompleteHeldRecords).
struct PendingRecord {
    explicit PendingRecord(std::size_t limit) : data(limit) {}
    CHeldData data;
    std::vector<uint8_t> tail;
};

// Takes a file's data piece by piece; false stops the reading.
using FileDataSink = std::function<bool(const uint8_t* data, std::size_t size)>;

// Opens a file to be sealed: without waiting (a pipe put in its place
// cannot hang the run), through a final symbolic link only with
// `followLink`, and only when it is a regular file (`st` is its fstat).
// Otherwise tells the host why, by the file's path, and gives an invalid
// descriptor.
CFd OpenSourceFile(CMessageHost& host, const std::string& sourcePath, bool followLink, struct stat& st);

// Sends an opened file's data to `write`, `total` counting the bytes read.
// Reading stops at the end of the file, when `write` refuses, or once more
// than `sourceLength` bytes have come (the file grew; the caller compares
// `total` with the size). Large files are read ahead on a thread of their
// own. False when a read failed.
[[nodiscard]] bool ReadFileData(int fd, int64_t sourceLength, const FileDataSink& write, int64_t& total);

// Builds the whole record of one file into `out`. The file is opened once
// (without waiting, so a pipe put in its place cannot hang the run; through
// a final symbolic link only with `followLink`), checked to be a regular
// file and read through that one descriptor. A file-based compression
// component may stage a copy at `stagingPath`. With `pending`, a data
// stream of at most its limit is kept there instead of encrypted, and Held
// comes back. With `cancel`, a stop request ends the record between pieces.
[[nodiscard]] RecordBuild BuildFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress,
                                          const std::string& sourcePath, const std::string& archiveName,
                                          const std::string& stagingPath, CRecordOutput& out,
                                          PendingRecord* pending = nullptr, bool followLink = true,
                                          CCancelCheck* cancel = nullptr);

// One held record to finish: where its bytes go, and who hears of a failure.
struct HeldRecordJob {
    PendingRecord* record = nullptr;
    CRecordOutput* out = nullptr;
    CMessageHost* host = nullptr;
    std::string sourcePath;
    bool completed = false;  // set by CompleteHeldRecords
};

// Encrypts the held data of every job together (several CBC chains at
// once) and appends each one's data and tail. A failure's message goes to
// that job's host, as it would have when encrypting as the data came.
void CompleteHeldRecords(const CipherKey& key, HeldRecordJob* jobs, std::size_t count);

// Encrypts one file and appends its record, named `archiveName`, to the
// archive at `archivePath`; a file-based compression component stages its
// link in the archive's folder. Shows its own message on failure and
// returns false; nothing of the record is then left behind.
[[nodiscard]] bool AppendFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress,
                                    const std::string& sourcePath, const std::string& archivePath,
                                    const std::string& archiveName);

// Appends fileCount and storageMode (1 compressed, 2 stored). A failed
// write is reported and undone.
[[nodiscard]] bool AppendArchiveTrailer(CMessageHost& host, const std::string& archivePath,
                                        uint32_t recordCount, bool compress);

}  // namespace lockvane
