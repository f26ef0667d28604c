// The recipient's system for a run: which stub and merger it copies, and,
// for a Windows recipient, the names the sender should know Windows cannot
// hold while there is still time to rename them.
#pragma once

#include <string>
#include <vector>

#include "archive/FolderWalk.h"
#include "platform/MessageHost.h"

namespace lockvane {

struct RecipientPrograms {
    std::string stubPath;
    // The merger the run copies, when it copies one (needsMerger).
    std::string mergerPath;
    bool needsMerger = true;
    // Why a foreign system's program cannot be used (a whole message), or "".
    std::string problem;
};

// The programs a run for `system` ("" for the one it runs on) copies: the
// registered ones ("ExePath", "MergePath") for the native system, those in
// dirname(ExePath)/<system>/ for another. Another system's stub (and its
// merger when `split`) must be there and be ours, of this version, reading
// `format`. A run for the native system copies the registered merger on
// every run, split or not, as it always has; a run for another system
// needs a merger only when it splits (that system's), so without a split
// nothing about mergers can stop it.
RecipientPrograms FindRecipientPrograms(const std::string& system, bool split, const std::string& format);

// For a Windows recipient: walks the listed items as the run will and
// tells, in one warning that names each, every name Windows cannot hold,
// every name that is not UTF-8 and every group of names that differ only in
// letter case. Returns how many names were told of.
std::size_t WarnAboutWindowsNames(CMessageHost& host, const std::vector<std::string>& items,
                                  const WalkOptions& options);

}  // namespace lockvane
