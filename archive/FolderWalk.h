// The list loop and the folder walk of an encryption run: every listed
// entry in list order, listed folders walked depth-first in the file
// system's own order. What the walk finds goes to one visitor, which counts
// it (for the progress totals) or seals it; every rule about a file met
// (cancel, messages, the record count, progress, a failed listed file
// ending the run) lives in the visitor, once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/MessageHost.h"

namespace lockvane {

// What a walk entry is. The classic walk meets files only; the walk for
// format 2 also tells every folder it enters and every symbolic link it
// meets inside a listed folder.
enum class WalkedKind { File, Folder, Link };

struct WalkedFile {
    std::string path;         // as the walk reached it
    std::string archiveName;  // '\' between folders; '/' in the walk for format 2
    // False for a pipe, socket or device: opening one may wait for ever or
    // never reach an end, and it holds no file to give back.
    bool regular = true;
    uint64_t size = 0;    // as seen by the walk
    bool listed = false;  // a listed file (its failure ends the run)
    // The walk read it as the file a symbolic link leads to (a listed
    // entry, or a link met in a folder); otherwise a link found in its
    // place by the time it is opened is not followed.
    bool followLink = true;
    // Filled in by the walk for format 2 only.
    WalkedKind kind = WalkedKind::File;
    uint32_t mode = 0;  // permission bits (st_mode & 07777)
    int64_t mtimeSeconds = 0;
    uint32_t mtimeNanoseconds = 0;
    std::string linkTarget;  // a link's text, as readlink gives it
};

class CItemVisitor {
public:
    virtual ~CItemVisitor() = default;
    virtual void VisitFile(const WalkedFile& file) = 0;
    // A message of the walk itself, in its place among the files; with
    // `stop` the run ends after it (a listed entry that is missing).
    virtual void VisitMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                              bool stop) = 0;
    // Something the walk passed over that is worth a line where lines are
    // cheap (a terminal), not a message box.
    virtual void VisitNotice(const std::string& text) = 0;
    // True once the run is to stop; the walk then goes no further.
    virtual bool Stopped() const = 0;
};

// (device, inode) of a file-system object.
using ObjectId = std::pair<dev_t, ino_t>;

struct WalkOptions {
    // Never entered (the run's private working folder); "" for none.
    std::string workingFolder;
    // Outputs of this run that must never be read back in as inputs.
    std::vector<ObjectId> excluded;
    // The earlier archive this run replaces: left out as well, with a
    // notice wherever the walk meets it.
    std::optional<ObjectId> replaced;
    // The walk for format 2: folders and links inside listed folders are
    // entries of their own, names have '/' between folders (a '\' is an
    // ordinary character), and modes and times come with every entry.
    bool format2 = false;
};

// What a link met in format 2's walk is warned about: its target leaves the
// sealed tree (the path is appended, then " -> " and the target).
inline constexpr const char* kLinkLeavesText =
    "The link leads outside the archive and will not be restored when it is unpacked : ";

// True when `target`, read against the folder of the entry named
// `linkName` ('/' between folders), is absolute or climbs above the
// archive's top with "..": where it would lead once unpacked is outside
// the folder it is unpacked into.
bool LinkLeavesTree(const std::string& linkName, const std::string& target);

// What a listed entry that does not exist is told with (after its path).
inline constexpr const char* kNotPresentText = " is not present and hence unable to encrypt";

// The first listed entry that does not exist (a listed link is followed),
// or null when every one is there.
const std::string* FirstMissingItem(const std::vector<std::string>& items);

// Walks the list in order, telling `visitor` every file and message.
void WalkListedItems(const std::vector<std::string>& items, const WalkOptions& options, CItemVisitor& visitor);

}  // namespace lockvane
