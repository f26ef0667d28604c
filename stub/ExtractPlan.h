// Turning the names stored in an archive into places under the extraction
// folder. Names come from whoever made the archive, so each is checked
// before anything is written: no absolute paths, no drive prefixes, no
// empty, "." or ".." parts, no '/' or NUL inside a part. Two records with
// the same name, or a file whose name is a folder of another record, are
// both kept: the later one is given a free name ("a (2).txt") and a note
// says so, rather than one file silently replacing the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "format/ArchiveReader.h"

namespace lockvane {

// The longest single name part most Linux file systems take.
inline constexpr std::size_t kMaxNamePart = 255;

// Splits an archive name at '\' into its parts. False with `reason` set
// when the name is not a safe relative path.
[[nodiscard]] bool SplitArchiveName(std::string_view name, std::vector<std::string>& parts, std::string& reason);

struct PlannedFile {
    std::size_t nEntry = 0;                // index into the archive's entries
    std::vector<std::string> folders;      // folder parts leading to the file
    std::string strFileName;               // the file's own name (maybe renamed)
    bool bRenamed = false;

    // folders and name joined with '/', for messages.
    std::string RelativePath() const;
};

struct ExtractionPlan {
    std::vector<PlannedFile> files;   // in archive order
    std::vector<std::string> notes;   // renames, for the user
};

// Plans every entry. False when any name is refused; `refusals` then holds
// one line per refused name (the plan is not to be used).
[[nodiscard]] bool PlanExtraction(const std::vector<ArchiveEntry>& entries, ExtractionPlan& plan,
                                  std::vector<std::string>& refusals);

// A name made safe to print on a terminal: control bytes as \xNN.
std::string PrintableName(std::string_view name);

}  // namespace lockvane
