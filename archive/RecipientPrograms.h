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
    std::string mergerPath;
    // Why a foreign system's program cannot be used (a whole message), or "".
    std::string problem;
};

// The programs a run for `system` ("" for the one it runs on) copies: the
// registered ones ("ExePath", "MergePath") for the native system, those in
// dirname(ExePath)/<system>/ for another. Another system's stub (and its
// merger when `split`) must be there and be ours, of this version, reading
// `format`; without a split the merger is never copied into anything, so the
// registered one is named as before.
RecipientPrograms FindRecipientPrograms(const std::string& system, bool split, const std::string& format);

// For a Windows recipient: walks the listed items as the run will and
// tells, in one warning that names each, every name Windows cannot hold,
// every name that is not UTF-8 and every group of names that differ only in
// letter case. Returns how many names were told of.
std::size_t WarnAboutWindowsNames(CMessageHost& host, const std::vector<std::string>& items,
                                  const WalkOptions& options);

}  // namespace lockvane
