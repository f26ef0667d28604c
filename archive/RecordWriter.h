// Appends file records and the trailer to a working archive. A record is
// appended whole or not at all: on any failure the archive is cut back to
// where the record began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/ArchiveFormat.h"
#include "cipher/Cipher.h"
#include "platform/MessageHost.h"

namespace lockvane {

// Messages about a file that cannot be opened; the path is appended.
inline constexpr const char* kFileNotFoundText = "The system cannot find the file specified  : ";
inline constexpr const char* kPathNotFoundText = "The system cannot find the Path specified  : ";
inline constexpr const char* kSharingViolationText =
    "The process cannot access the file because it is being used by another process   : ";
inline constexpr const char* kUnableToOpenText = "Unable to open the file : ";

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

// A record whose data stream BuildFileRecord kept in memory instead of
// encrypting it as it came, so that CompleteHeldRecords can encrypt several
// records' chains together (one chain alone leaves most of the CPU idle).
// At most `limit` bytes are held; a longer stream is encrypted as it comes
// after all and its record is finished on the spot.
class CHeldRecord {
public:
    explicit CHeldRecord(std::size_t limit) noexcept : m_nLimit(limit) {}
    ~CHeldRecord();  // wipes what held plaintext
    CHeldRecord(const CHeldRecord&) = delete;
    CHeldRecord& operator=(const CHeldRecord&) = delete;

    // True when the record waits for CompleteHeldRecords.
    bool Pending() const noexcept { return m_pOut != nullptr; }

    // For the record writer's data stream: keeps the bytes if they fit
    // (false: they do not, and nothing was kept), or wipes and lets go of
    // what is held once it has been encrypted after all.
    [[nodiscard]] bool Hold(const uint8_t* data, std::size_t size);
    const uint8_t* Data() const noexcept { return m_pData.get(); }
    std::size_t Size() const noexcept { return m_nSize; }
    void Drop() noexcept;

private:
    friend bool BuildFileRecord(CMessageHost&, const CArchiveKey&, bool, const std::string&, const std::string&,
                                const std::string&, CRecordOutput&, CHeldRecord*);
    friend void CompleteHeldRecords(CHeldRecord* const*, std::size_t, bool*);

    std::size_t m_nLimit;
    std::unique_ptr<uint8_t[]> m_pData;  // plaintext, then ciphertext in place
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
    std::vector<uint8_t> m_tail;
    CMessageHost* m_pHost = nullptr;
    CRecordOutput* m_pOut = nullptr;
    const CipherKey* m_pKey = nullptr;
    std::string m_strSourcePath;
};

// Builds the whole record of one file into `out`: the probe, compression
// through the component (which may stage a link to the file at
// `stagingPath`), and encryption. The file is read once. On failure its
// message goes to `host` and false comes back; `out` then holds a partial
// record that the caller throws away. With `held`, a short data stream is
// kept there and the record is left pending (true comes back, and
// CompleteHeldRecords finishes it; `host` and `out` must live until then).
[[nodiscard]] bool BuildFileRecord(CMessageHost& host, const CArchiveKey& key, bool compress,
                                   const std::string& sourcePath, const std::string& archiveName,
                                   const std::string& stagingPath, CRecordOutput& out,
                                   CHeldRecord* held = nullptr);

// Encrypts the data of the pending records among `records` together and
// appends each one's data and the rest of its record. completed[i] tells
// whether record i is now whole; a failure's message goes to the host it
// was built with, as it would have when encrypting as the data came.
// Records that are not pending are left as they are (completed[i] true).
void CompleteHeldRecords(CHeldRecord* const* records, std::size_t count, bool* completed);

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
