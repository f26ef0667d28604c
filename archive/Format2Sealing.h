// Sealing the walk's entries as format 2: every file's data becomes a
// sealed stream under its own key (on a worker, like a classic record), and
// every entry (files, folders, links) a line of the index that ends the
// archive. The pipeline keeps the order, the messages and the stops; this
// keeps the entries and the file numbers their keys come from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/RecordPipeline.h"
#include "format/Format2.h"

namespace lockvane {

// What a format-2 file's sealing found out about it besides its bytes.
struct Format2FileFacts {
    uint64_t size = 0;        // the data's length as read
    uint64_t dataLength = 0;  // the sealed stream's length
    uint32_t mode = 0;
    int64_t mtimeSeconds = 0;
    uint32_t mtimeNanoseconds = 0;
};

// Seals one file as stream number `fileNumber` into `out`: the file is
// opened and checked as a classic record's file is, read to its end
// (checked against the length it had when opened), compressed when asked
// and sealed. Failures are told to `host` by the file's path, as for a
// classic record.
[[nodiscard]] RecordBuild SealFormat2File(CMessageHost& host, const CFormat2Key& master, uint64_t fileNumber,
                                          bool compress, const std::string& sourcePath, bool followLink,
                                          CRecordOutput& out, CCancelCheck* cancel, Format2FileFacts& facts);

class CFormat2Sealer final : public CEntrySealer {
public:
    CFormat2Sealer(const CFormat2Key& master, bool compress, std::string spillFolder);

    std::shared_ptr<CSealTask> NewTask(const WalkedFile& file, CMemoryBudget& budget, CCancelCheck& cancel) override;
    bool Stale(const CSealTask& task) const override;
    std::string UnstorableText(const WalkedFile& file) const override;
    RecordBuild SealInline(CMessageHost& host, const WalkedFile& file, CArchiveOutput& archive,
                           CCancelCheck& cancel) override;
    void Committed(const WalkedFile& file, const CSealTask* task) override;
    void LeftOut(const WalkedFile& file, const CSealTask* task) override;
    void CommitBare(const WalkedFile& file) override;

    // The index's entries, in archive order, and the bytes of their streams.
    const std::vector<Format2Entry>& Entries() const noexcept { return m_entries; }
    uint64_t DataBytes() const noexcept { return m_nDataBytes; }
    uint64_t Files() const noexcept { return m_nCommittedFiles; }

private:
    void AddFile(const WalkedFile& file, const Format2FileFacts& facts);

    const CFormat2Key& m_master;
    bool m_bCompress;
    std::string m_strSpillFolder;
    std::vector<Format2Entry> m_entries;
    uint64_t m_nDataBytes = 0;
    // Files in the archive so far: the next one's number.
    uint64_t m_nCommittedFiles = 0;
    // The number the next task gets: its place among the files, counting
    // those ahead of it that are still being sealed. A file left out makes
    // every task numbered after it stale (sealed again in its turn).
    uint64_t m_nNextNumber = 0;
    // The inline sealing's findings, for Committed.
    Format2FileFacts m_inlineFacts;
};

}  // namespace lockvane
