// The list loop and the folder walk.
#include "archive/FolderWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Text.h"

namespace lockvane {
namespace {

// Shown as a plain framework message box: the application's name as its
// caption and the exclamation icon such boxes get by default.
constexpr const char* kFolderOpenText = "Unable to open the folder : ";
constexpr const char* kFolderReadText = "Unable to read the folder : ";
constexpr const char* kLinkedFolderText = "A link to a folder is not followed : ";
constexpr const char* kReplacedArchiveText = "The earlier archive is left out, as this one replaces it : ";

ObjectId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct DirCloser {
    void operator()(DIR* d) const noexcept { if (d) ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string JoinArchiveName(const std::string& prefix, const std::string& name, char separator) {
    return prefix.empty() ? name : prefix + separator + name;
}

// A walk entry; the rest of its fields are the walk for format 2's.
WalkedFile Walked(const std::string& path, const std::string& archiveName, bool regular, uint64_t size, bool listed,
                  bool followLink) {
    WalkedFile file;
    file.path = path;
    file.archiveName = archiveName;
    file.regular = regular;
    file.size = size;
    file.listed = listed;
    file.followLink = followLink;
    return file;
}

// What format 2 keeps of an object besides its data.
void TakeMetadata(const struct stat& st, WalkedFile& entry) {
    entry.mode = uint32_t(st.st_mode & 07777);
    entry.mtimeSeconds = int64_t(st.st_mtim.tv_sec);
    entry.mtimeNanoseconds = uint32_t(st.st_mtim.tv_nsec);
}

// A link's text; false when it cannot be read (gone, or no longer a link).
bool ReadLinkTarget(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (std::size_t(n) < buffer.size()) {
            target.assign(buffer.data(), std::size_t(n));
            return !target.empty();
        }
        if (buffer.size() >= (1u << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

// A listed path without the slashes it may end with ("/" stays "/").
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The archive name of a listed entry: its bare name. "." and ".." say
// nothing about the folder meant, so they are named by where they lead; the
// root has no name, and its files are named from the top-level folders on.
std::string ListedName(const std::string& path) {
    std::string name(BareName(path));
    if (name == "." || name == ".." || name.empty()) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            name = std::string(BareName(real));
            std::free(real);
        }
        if (name == "." || name == "..") name.clear();
    }
    return name;
}

class CWalk {
public:
    CWalk(const WalkOptions& options, CItemVisitor& visitor) : m_options(options), m_visitor(visitor) {
        struct stat st {};
        if (!options.workingFolder.empty() && ::stat(options.workingFolder.c_str(), &st) == 0)
            m_workingFolder = IdOf(st);
    }

    void Run(const std::vector<std::string>& items) {
        for (const std::string& item : items) {
            if (m_visitor.Stopped()) return;
            const std::string path = StripTrailingSlashes(item);
            // A listed link is followed, as the user chose it.
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                m_visitor.VisitMessage(item + kNotPresentText, kApplicationName, MessageIcon::Warning, true);
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                if (IsWorkingFolder(st)) continue;
                std::vector<ObjectId> ancestors;
                WalkFolder(path, ListedName(path), true, ancestors);
            } else if (!LeftOut(st, path)) {
                WalkedFile file = Walked(item, ListedName(path), bool(S_ISREG(st.st_mode)), SizeOf(&st), true, true);
                if (m_options.format2) TakeMetadata(st, file);
                m_visitor.VisitFile(file);
            }
        }
    }

private:
    static uint64_t SizeOf(const struct stat* st) {
        return st && S_ISREG(st->st_mode) ? uint64_t(st->st_size) : 0;
    }
    bool IsWorkingFolder(const struct stat& st) const {
        return m_workingFolder && *m_workingFolder == IdOf(st);
    }
    bool IsExcluded(const struct stat& st) const {
        return std::find(m_options.excluded.begin(), m_options.excluded.end(), IdOf(st)) != m_options.excluded.end();
    }
    // Never read back what this run is writing, nor the earlier archive it
    // replaces (the latter said where it is met, so that every reseal of a
    // folder holding its own archive does not nest the one before).
    bool LeftOut(const struct stat& st, const std::string& path) {
        if (m_options.replaced && *m_options.replaced == IdOf(st)) {
            m_visitor.VisitNotice(kReplacedArchiveText + path);
            return true;
        }
        return IsExcluded(st);
    }
    void Say(const std::string& text) {
        m_visitor.VisitMessage(text, kEncryptionCaption, MessageIcon::Error, false);
    }

    // Reads a folder's entry names in the order the file system gives them,
    // then lets go of it, so a deep tree never holds more than one folder
    // open.
    bool ReadFolderNames(const std::string& folderPath, bool followLink, struct stat& folderStat,
                         std::vector<std::string>& names) {
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
        int fd = ::open(folderPath.c_str(), flags);
        DirPtr dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
        if (!dir) {
            if (fd >= 0) ::close(fd);
            Say(kFolderOpenText + folderPath);
            return false;
        }
        if (::fstat(::dirfd(dir.get()), &folderStat) != 0) return false;
        for (;;) {
            errno = 0;
            struct dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) Say(kFolderReadText + folderPath);
                break;
            }
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.push_back(std::move(name));
        }
        return true;
    }

    // Walks `folderPath` depth-first, naming every file `namePrefix` + '\' +
    // its path below the folder. Folders are not entered when they are the
    // run's working folder, a link, or one of their own ancestors (a loop
    // through a bind mount); links to files are read as the file they point
    // to. A folder that cannot be read is reported and skipped.
    void WalkFolder(const std::string& folderPath, const std::string& namePrefix, bool followLink,
                    std::vector<ObjectId>& ancestors) {
        struct stat folderStat {};
        std::vector<std::string> names;
        if (!ReadFolderNames(folderPath, followLink, folderStat, names)) return;
        // A folder met again below itself (a bind mount of an ancestor)
        // would never end.
        if (std::find(ancestors.begin(), ancestors.end(), IdOf(folderStat)) != ancestors.end()) return;
        ancestors.push_back(IdOf(folderStat));
        // Format 2 keeps the folder itself (so an empty one comes back, with
        // its mode and time) before anything inside it; the root, listed,
        // has no name and so no entry.
        if (m_options.format2 && !namePrefix.empty()) {
            WalkedFile folder = Walked(folderPath, namePrefix, true, 0, ancestors.size() == 1, followLink);
            folder.kind = WalkedKind::Folder;
            TakeMetadata(folderStat, folder);
            m_visitor.VisitFile(folder);
        }

        for (const std::string& name : names) {
            if (m_visitor.Stopped()) break;
            std::string path = JoinPath(folderPath, name);
            std::string archiveName = JoinArchiveName(namePrefix, name, m_options.format2 ? '/' : '\\');
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                // Gone since the folder was read: tried as a file, whose
                // record writer says what became of it.
                m_visitor.VisitFile(Walked(path, archiveName, true, 0, false, false));
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (IsWorkingFolder(st)) continue;
                WalkFolder(path, archiveName, false, ancestors);
                continue;
            }
            if (m_options.format2) {
                VisitFormat2Entry(path, archiveName, st);
                continue;
            }
            const struct stat* target = &st;
            struct stat linked {};
            if (S_ISLNK(st.st_mode)) {
                // A link to a folder is not followed: a link back to an
                // ancestor would walk for ever. A link to a file is read as
                // that file; a dangling one is a file that cannot be opened.
                if (::stat(path.c_str(), &linked) == 0) {
                    if (S_ISDIR(linked.st_mode)) {
                        m_visitor.VisitNotice(kLinkedFolderText + path);
                        continue;
                    }
                    target = &linked;
                } else {
                    target = nullptr;
                }
            }
            if (target && LeftOut(*target, path)) continue;
            m_visitor.VisitFile(Walked(path, archiveName, !target || S_ISREG(target->st_mode), SizeOf(target), false,
                                 S_ISLNK(st.st_mode)));
        }
        ancestors.pop_back();
    }

    // A file, link, pipe, socket or device met inside a folder by the walk
    // for format 2: a link is kept as a link (with a warning when it leads
    // out of the tree); everything else goes as the classic walk sends it.
    void VisitFormat2Entry(const std::string& path, const std::string& archiveName, const struct stat& st) {
        if (S_ISLNK(st.st_mode)) {
            WalkedFile link = Walked(path, archiveName, true, 0, false, false);
            if (!ReadLinkTarget(path, link.linkTarget)) {
                // Gone or changed since it was seen: tried as a file, whose
                // sealing says what became of it.
                m_visitor.VisitFile(link);
                return;
            }
            link.kind = WalkedKind::Link;
            TakeMetadata(st, link);
            if (LinkLeavesTree(archiveName, link.linkTarget))
                m_visitor.VisitMessage(kLinkLeavesText + path + " -> " + link.linkTarget, kEncryptionCaption,
                                       MessageIcon::Warning, false);
            m_visitor.VisitFile(link);
            return;
        }
        if (LeftOut(st, path)) return;
        WalkedFile file = Walked(path, archiveName, bool(S_ISREG(st.st_mode)), SizeOf(&st), false, false);
        TakeMetadata(st, file);
        m_visitor.VisitFile(file);
    }

    const WalkOptions& m_options;
    CItemVisitor& m_visitor;
    std::optional<ObjectId> m_workingFolder;
};

}  // namespace

bool LinkLeavesTree(const std::string& linkName, const std::string& target) {
    if (target.empty() || target.front() == '/') return true;
    // The folders from the top down to the link's own.
    std::vector<std::string_view> folders;
    std::string_view name(linkName);
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) break;  // the last part is the link itself
        folders.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    std::string_view rest(target);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (folders.empty()) return true;
            folders.pop_back();
        } else {
            folders.push_back(part);
        }
    }
    return false;
}

const std::string* FirstMissingItem(const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        struct stat st {};
        if (::stat(StripTrailingSlashes(item).c_str(), &st) != 0) return &item;
    }
    return nullptr;
}

void WalkListedItems(const std::vector<std::string>& items, const WalkOptions& options, CItemVisitor& visitor) {
    CWalk(options, visitor).Run(items);
}

}  // namespace lockvane
