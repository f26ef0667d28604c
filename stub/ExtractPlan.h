// Turning the names stored in an archive into places under the extraction
// folder. Names come from whoever made the archive, so each is checked
// before anything is written. A name that would reach outside the target
// (absolute, a drive, a "." or ".." part, a '/' inside a part) makes the
// whole archive suspect and is refused with it; a name that is merely
// unusable here (a NUL, an empty part, a part longer than the file system
// takes) costs only its own file, which is skipped and named. Two records
// with the same name, or a file whose name is a folder of another record,
// are both kept: the later one is given a free name ("a (2).txt") and a
// note says so, rather than one file silently replacing the other.
//
// Folders are kept as a tree of (parent, part), and every name lookup is a
// hash of (folder, name), so planning costs time and memory in proportion
// to the names' total length, however deep or repetitive they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/ArchiveReader.h"
#include "stub/RecordData.h"

namespace lockvane {

// The longest single name part most Linux file systems take.
inline constexpr std::size_t kMaxNamePart = 255;
// What planning may keep of names, folders and lookups together; far more
// than any real archive needs.
inline constexpr uint64_t kMaxPlanBytes = 256ull << 20;

enum class NameVerdict {
    Usable,
    Hostile,   // would reach outside the target folder
    Unusable,  // cannot be written here, but harms nothing
};

// Splits an archive name at `separator` into its parts; `reason` says what
// is wrong with a name that is not Usable. Classic names have '\\' between
// parts and were made for Windows too, so a drive or a '/' in them is
// hostile; format-2 names have '/' between parts and a '\\' is an ordinary
// character, as it is on Linux.
//
// With `windows` the names are to be written on Windows: a drive or a
// leading '\' is hostile in either format, and so is a "." or ".." between
// backslashes inside a format-2 part; a part Windows cannot hold (see
// WindowsNameProblem) is unusable.
[[nodiscard]] NameVerdict SplitArchiveName(std::string_view name, std::vector<std::string>& parts,
                                           std::string& reason, char separator = '\\', bool windows = false);

// Whether this program writes its files on Windows.
#ifdef _WIN32
inline constexpr bool kWritesForWindows = true;
#else
inline constexpr bool kWritesForWindows = false;
#endif

struct FolderNode {
    uint32_t nParent = 0;  // index into ExtractionPlan::folders
    std::string strPart;   // empty for the target itself (node 0)
};

struct PlannedFile {
    std::size_t nEntry = 0;   // index into the archive's entries
    uint32_t nFolder = 0;     // its folder (0: the target itself)
    std::string strFileName;  // the file's own name (maybe renamed)
    bool bRenamed = false;
};

// A folder the archive lists as an entry of its own (format 2), so it is
// made even when empty and gets its mode and time.
struct PlannedFolder {
    std::size_t nEntry = 0;
    uint32_t nFolder = 0;  // the folder itself (never 0)
};

struct ExtractionPlan {
    std::vector<FolderNode> folders;  // [0] is the target
    std::vector<PlannedFile> files;   // in archive order (format 2: files and links)
    std::vector<PlannedFolder> folderEntries;  // in archive order
    std::vector<std::string> notes;   // renames, for the user
    std::vector<std::string> skipped; // one line per unusable name

    // The folder parts from the target down to `folder`.
    std::vector<std::string> FolderParts(uint32_t folder) const;
    // The file's folders and name joined with '/', for messages.
    std::string RelativePath(const PlannedFile& file) const;
};

enum class PlanStatus {
    Ok,        // `plan` may hold skipped names besides its files
    Refused,   // hostile names; `refusals` holds a line for each
    TooLarge,  // the names need more than kMaxPlanBytes
    Stopped,   // the stop flag was raised
};

// Plans the entries for which `selected` is true (all when it is empty).
// Every entry's name is checked, selected or not: one hostile name refuses
// the archive.
[[nodiscard]] PlanStatus PlanExtraction(const std::vector<ArchiveEntry>& entries, const std::vector<bool>& selected,
                                        ExtractionPlan& plan, std::vector<std::string>& refusals,
                                        const StopFlag* stop = nullptr);

// One name to plan, whatever the format: a folder becomes a folder of the
// plan (made even when empty); anything else takes a name of its own.
struct PlanItem {
    std::string_view name;
    bool bFolder = false;
};
struct NamingRules {
    char separator = '\\';
    const char* itemWord = "record";  // for the notes: "record 3 is written as ..."
    // Windows' rules for names, and names that differ only in letter case
    // taken for the same name.
    bool bWindows = kWritesForWindows;
};
[[nodiscard]] PlanStatus PlanNames(const std::vector<PlanItem>& items, const NamingRules& rules,
                                   const std::vector<bool>& selected, ExtractionPlan& plan,
                                   std::vector<std::string>& refusals, const StopFlag* stop = nullptr);

// An archive name as the user sees it: '/' between folders, escaped for the terminal.
std::string ShownArchiveName(std::string_view name, char separator = '\\');

}  // namespace lockvane
