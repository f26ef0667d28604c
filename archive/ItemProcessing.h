// Turns the item list into archive content: one record per file, listed
// folders walked depth-first in the file system's own order, the record
// count kept in g_recordCount and written as the trailer's fileCount.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "format/ArchiveFormat.h"
#include "archive/Progress.h"
#include "platform/MessageHost.h"

namespace lockvane {

// Records written by the run in progress; reset at the start of every run.
extern uint32_t g_recordCount;

// Results of EncryptListedItems.
inline constexpr int kItemsSucceeded = 0;  // at least one record, trailer appended
inline constexpr int kItemsFailed = 1;     // failure, or nothing was encrypted
inline constexpr int kItemsCancelled = 2;  // the user stopped the run between files; no trailer

// Encrypts every listed file and every file under every listed folder into
// the working archive at `archivePath`, then appends the trailer. Records
// are built by worker threads (RecordThreadCount; LOCKVANE_THREADS=1 keeps
// to one file at a time) and appended in list and walk order, so the
// archive, the messages and their order are those of one file at a time. Stops at
// the first listed entry that does not exist or listed file that fails
// (returns kItemsFailed, no trailer); a file inside a folder that fails is
// skipped. `excludedPaths` are outputs of this run (the final archive, its
// temporary) that must never be read back in as inputs; they are matched
// as file-system objects, so only those existing when the run starts count.
[[nodiscard]] int EncryptListedItems(CMessageHost& host, const std::string& passphrase,
                                     const std::vector<std::string>& items, bool compress,
                                     const std::string& archivePath, CProgressObserver* progress = nullptr,
                                     const std::vector<std::string>& excludedPaths = {});

class CRecordPipeline;

// What one run's folder walks share. Built by EncryptListedItems.
struct ItemRunState {
    CMessageHost* pHost = nullptr;
    const CArchiveKey* pKey = nullptr;
    bool bCompress = false;
    std::string strArchivePath;
    // (device, inode) of the working archive and of the excluded outputs.
    std::vector<std::pair<dev_t, ino_t>> excluded;
    CProgressObserver* pProgress = nullptr;
    JobProgress progress;
    bool bCounting = false;  // the stat-only pass that sizes the progress totals
    bool bCancelled = false;  // the run stops: cancelled, or (pipeline) a listed file failed
    // With workers: files go to the pipeline, which builds records ahead of
    // time and appends them (and says everything) in walk order.
    CRecordPipeline* pPipeline = nullptr;
    int nStopResult = kItemsCancelled;
};

// Walks `folderPath` depth-first, encrypting every file in it under the
// archive name `namePrefix` + '\' + its path below the folder ('\' between
// folders). Folders are not entered when they are the run's working folder,
// a link, or one of their own ancestors (a loop through a bind mount); links
// to files are read as the file they point to. A folder that cannot be read
// is reported and skipped. Sets state.bCancelled when the user stops the run.
void EncryptFolderTree(ItemRunState& state, const std::string& folderPath, const std::string& namePrefix);

}  // namespace lockvane
