// Reading a format-2 archive for the user: list it, test it, or extract it
// into a folder. Extraction is all or nothing: every file is written into a
// private staging folder inside the target first, and only when every
// selected file has authenticated are folders made, files renamed into
// place, links made and modes and times set. With salvage, the files that
// authenticate are put in place and the others reported.
//
// Nothing here prints or asks: messages and output lines go to an
// IUnsealHost, and the passphrase comes from the caller, so the stub and a
// front end's "open" command run the same code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/Format2.h"
#include "format/PositionalReader.h"
#include "platform/StopFlag.h"
#include "stub/ExtractPlan.h"

namespace lockvane {

class IUnsealHost {
public:
    virtual ~IUnsealHost() = default;
    // A message for the user: a problem, a note, a skipped name.
    virtual void Say(const std::string& text) = 0;
    // A line of the run's output: the listing, "OK" lines, the summary.
    virtual void Print(const std::string& line) = 0;
    // Progress over `total` bytes of file data.
    virtual void StartProgress(uint64_t /*total*/) {}
    virtual void Progress(uint64_t /*done*/, const std::string& /*name*/) {}
    virtual void ClearProgress() {}
};

struct Format2RunOptions {
    std::string strDirectory = ".";
    bool bOverwrite = false;
    bool bSalvage = false;               // put in place what authenticates
    bool bQuiet = false;                 // test: only problems and the summary
    std::vector<std::string> selection;  // names or folder prefixes, '/' between parts; empty: all
};

// Which entries `selection` picks (a name, or a folder prefix of names);
// `unmatched` gets the selectors that pick none. Empty when the selection is
// empty (everything).
std::vector<bool> SelectFormat2Entries(const std::vector<Format2Entry>& entries,
                                       const std::vector<std::string>& selection, std::vector<std::string>& unmatched);

// Where a link would point, resolved from its own folder without looking at
// the disk: true when it stays inside the target. A ".." is allowed only
// before the target's other parts: after a part it could climb out of a
// link that part names, which no lexical view can tell.
bool Format2LinkStaysInside(const std::vector<std::string>& linkFolder, std::string_view target, std::string& why);

class CFormat2Unsealer {
public:
    // `file` holds the archive at its end; it must outlive this object.
    CFormat2Unsealer(const CPositionalReader& file, IUnsealHost& host, const StopFlag* stop);

    // Footer and header, checked without a key. `programEnd` (0: unknown)
    // is where the program in front of the archive ends, which is where the
    // archive must begin. Returns an exit status (0, 2 damaged, 3 unreadable).
    int Locate(uint64_t programEnd);
    // Argon2id and the index. Returns 0, 1 (wrong passphrase), 2 or 3.
    int Unlock(std::string_view passphrase);
    const std::vector<Format2Entry>& Entries() const noexcept { return m_entries; }

    int List(const Format2RunOptions& options);
    int Test(const Format2RunOptions& options);
    int Extract(const Format2RunOptions& options);

private:
    // What a test or an extraction works from: the selection, the plan and
    // the names it will not write.
    struct PreparedRun {
        std::vector<bool> selected;
        ExtractionPlan plan;
        std::vector<bool> makeLink;        // per planned file: a link that is made
        std::vector<std::string> skipped;  // lines to say, see SkippedNames
    };
    // Selection, plan and the names skipped (links too, all of them unless
    // `makesLinks`); false with `status` set when the run ends here.
    bool Prepare(const Format2RunOptions& options, bool makesLinks, PreparedRun& run, int& status);
    // The names the plan skips, then the links that are not made (all of
    // them unless `makesLinks`), each as a line to say; `makeLink` tells, for
    // each planned file, whether it is a link that is made.
    std::vector<std::string> SkippedNames(const ExtractionPlan& plan, bool makesLinks,
                                          std::vector<bool>& makeLink) const;
    std::string Shown(const Format2Entry& entry) const;
    bool Stopped() const noexcept { return m_pStop && m_pStop->load() != 0; }

    const CPositionalReader& m_file;
    IUnsealHost& m_host;
    const StopFlag* m_pStop;
    Format2Layout m_layout;
    CFormat2Key m_master;
    std::vector<Format2Entry> m_entries;
};

}  // namespace lockvane
