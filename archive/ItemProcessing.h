// Turns the item list into archive content: one record per file, listed
// folders walked depth-first in the file system's own order, the records
// counted into g_recordCount and the count written as the trailer's
// fileCount.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/Progress.h"
#include "format/Format2.h"
#include "platform/MessageHost.h"

namespace lockvane {

// Records written by the run in progress; reset at the start of every run.
extern uint32_t g_recordCount;

// The archive format a run writes.
enum class SealFormat {
    Classic,  // the records and trailer every earlier stub reads
    Format2,  // Argon2id, authenticated streams, an encrypted index
};

struct ItemsRequest {
    std::string passphrase;
    SealFormat format = SealFormat::Classic;
    // Format 2's Argon2id cost, stored in the archive's header.
    Format2Cost cost = kFormat2DefaultCost;
    std::vector<std::string> items;  // full paths, in list order
    bool compress = true;
    std::string archivePath;  // the working archive, appended to
    // The run's private working folder: never walked into, and where a
    // file-based compression component stages its links.
    std::string workingFolder;
    // Outputs of this run (the final archive's path) that must never be
    // read back in as inputs; matched as file-system objects, so only those
    // existing when the run starts count.
    std::vector<std::string> excludedPaths;
    // An earlier archive at the final path, which this run replaces: left
    // out too, with a notice where the walk meets it; "" for none.
    std::string replacedArchivePath;
    // Record-building threads; 0 for RecordThreadCount().
    int threads = 0;
};

enum class ItemsOutcome {
    Succeeded,     // at least one record, and the trailer
    NothingFound,  // no file to seal (the trailer is written, with count 0)
    Failed,        // a listed entry missing or a listed file failed, or format 2's key could not be
                   // derived (no trailer); told already
    Cancelled,     // the user stopped the run (no trailer)
    OutputFailed,  // the working archive could not be written; told already (no trailer)
};

struct ItemsResult {
    ItemsOutcome outcome = ItemsOutcome::Failed;
    uint32_t records = 0;  // classic records, or format 2's index entries
    uint32_t filesLeftOut = 0;  // files inside listed folders that could not be sealed
};

// Encrypts every listed file and every file under every listed folder into
// the working archive, then appends the trailer (format 2: the header goes
// first, the index and footer last, and folders and links are entries too). Records are built by
// worker threads and appended in list and walk order, so the archive, the
// messages and their order are those of one file at a time. Stops at the
// first listed entry that does not exist or listed file that fails; a file
// inside a folder that fails is skipped.
[[nodiscard]] ItemsResult EncryptListedItems(CMessageHost& host, const ItemsRequest& request,
                                             CProgressObserver* progress = nullptr);

}  // namespace lockvane
