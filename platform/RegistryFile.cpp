// The registry file: the forgiving line parser, the document that keeps
// every line it does not change, the locked atomic update, and the
// once-per-process report of a file that could not be read in full.
#include "platform/RegistryFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileUtil.h"
#include "platform/Io.h"
#include "platform/Text.h"

namespace lockvane {
namespace {

// Far more than any store this program writes; a bigger file is not ours.
constexpr std::size_t kMaxFileSize = 16u << 20;
// As many links as the kernel follows before it gives ELOOP.
constexpr int kMaxLinkHops = 40;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct KeyData {
    std::string strPath;
    std::vector<std::pair<std::string, std::string>> values;  // name, data
};

// One line of the file as it was read (a value whose data holds line breaks
// spans several physical lines). `raw` is written back unchanged unless the
// program changes that very value.
struct Item {
    enum class Kind { Other, Section, Value };
    Kind kind = Kind::Other;
    std::string raw;
    std::string keyPath;  // Section: its path; Value: the section it lies in
    std::string name, data;
};

struct RegistryDocument {
    std::vector<Item> items;
    std::string lineEnd = "\n";          // what new lines end with: the file's own habit
    std::vector<std::size_t> badLines;  // 1-based line numbers of skipped lines
};

enum class LoadState { Missing, Loaded, Unreadable };

// ---- the once-per-process problem report ----

std::mutex g_problemMutex;
bool g_bProblemRecorded = false;
std::string g_strPendingProblem;
thread_local std::string t_strWriteProblem;

void RecordLoadProblem(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_problemMutex);
    if (g_bProblemRecorded) return;
    g_bProblemRecorded = true;
    g_strPendingProblem = text;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// ---- lookups ----

bool IsValidKeyPath(std::string_view path) {
    return !path.empty() && path.find_first_of("]\n\r") == std::string_view::npos;
}

void SetValueIn(KeyData& key, std::string_view name, std::string_view data) {
    for (auto& value : key.values) {
        if (EqualsNoCase(value.first, name)) {
            value.second.assign(data);
            return;
        }
    }
    if (name.empty())
        key.values.insert(key.values.begin(), {std::string(), std::string(data)});
    else
        key.values.emplace_back(std::string(name), std::string(data));
}

KeyData* FindKey(std::vector<KeyData>& keys, std::string_view path) {
    for (auto& key : keys)
        if (EqualsNoCase(key.strPath, path)) return &key;
    return nullptr;
}

// The keys and their values as the registry shows them: a repeated section
// adds to the first one, a repeated value's last data wins in the first
// one's place, and the default value comes first.
std::vector<KeyData> KeysOf(const RegistryDocument& doc) {
    std::vector<KeyData> keys;
    for (const Item& item : doc.items) {
        if (item.kind == Item::Kind::Other) continue;
        KeyData* key = FindKey(keys, item.keyPath);
        if (!key) {
            keys.push_back({item.keyPath, {}});
            key = &keys.back();
        }
        if (item.kind == Item::Kind::Value) SetValueIn(*key, item.name, item.data);
    }
    return keys;
}

// A key exists when it has a section or a key below it does.
bool KeyExists(const std::vector<KeyData>& keys, std::string_view path) {
    for (const auto& key : keys) {
        if (EqualsNoCase(key.strPath, path)) return true;
        if (key.strPath.size() > path.size() && key.strPath[path.size()] == '\\' &&
            EqualsNoCase(std::string_view(key.strPath).substr(0, path.size()), path))
            return true;
    }
    return false;
}

// ---- text form ----

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// From `pos`, blanks and then the end of the line: the position after the
// line end, or npos when something else comes first.
std::size_t AfterLineEnd(std::string_view text, std::size_t pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos == text.size()) return pos;
    if (text[pos] == '\n') return pos + 1;
    if (text[pos] == '\r' && (pos + 1 == text.size() || text[pos + 1] == '\n'))
        return std::min(pos + 2, text.size());
    return std::string_view::npos;
}

std::size_t EndOfPhysicalLine(std::string_view text, std::size_t pos) {
    std::size_t newline = text.find('\n', pos);
    return newline == std::string_view::npos ? text.size() : newline + 1;
}

// Reads a quoted text starting just after its opening quote; leaves `pos`
// after the closing quote.
bool ParseQuoted(std::string_view text, std::size_t& pos, std::string& out) {
    out.clear();
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= text.size()) return false;
            char next = text[pos++];
            if (next != '\\' && next != '"') return false;
            out += next;
        } else {
            out += c;
        }
    }
    return false;
}

// A section header or a value line starting at `pos` (after any leading
// blanks); false when the line is not one. `end` is where the item ends.
bool ParseSection(std::string_view text, std::size_t pos, Item& item, std::size_t& end) {
    std::size_t lineEnd = EndOfPhysicalLine(text, pos);
    std::size_t close = text.find(']', pos + 1);
    if (close == std::string_view::npos || close >= lineEnd) return false;
    std::string_view path = text.substr(pos + 1, close - pos - 1);
    if (!IsValidKeyPath(path)) return false;
    end = AfterLineEnd(text, close + 1);
    if (end == std::string_view::npos) return false;
    item.kind = Item::Kind::Section;
    item.keyPath.assign(path);
    return true;
}

bool ParseValue(std::string_view text, std::size_t pos, Item& item, std::size_t& end) {
    if (text[pos] == '@') {
        item.name.clear();
        ++pos;
    } else {
        ++pos;  // the opening quote
        if (!ParseQuoted(text, pos, item.name)) return false;
    }
    if (pos + 1 >= text.size() || text[pos] != '=' || text[pos + 1] != '"') return false;
    pos += 2;
    if (!ParseQuoted(text, pos, item.data)) return false;
    end = AfterLineEnd(text, pos);
    if (end == std::string_view::npos) return false;
    item.kind = Item::Kind::Value;
    return true;
}

RegistryDocument ParseRegistryText(std::string_view text) {
    RegistryDocument doc;
    std::size_t firstNewline = text.find('\n');
    if (firstNewline != std::string_view::npos && firstNewline > 0 && text[firstNewline - 1] == '\r')
        doc.lineEnd = "\r\n";
    std::size_t pos = 0;
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        doc.items.push_back({Item::Kind::Other, std::string(kByteOrderMark), {}, {}, {}});
        pos = kByteOrderMark.size();
    }
    std::size_t lineNumber = 1;
    std::string currentSection;
    bool inSection = false;
    while (pos < text.size()) {
        std::size_t start = pos;
        std::size_t first = start;
        while (first < text.size() && IsBlank(text[first])) ++first;
        Item item;
        std::size_t end = std::string_view::npos;
        bool good = false;
        if (AfterLineEnd(text, first) != std::string_view::npos) {
            end = AfterLineEnd(text, first);  // a blank line
            good = true;
        } else if (text[first] == ';') {
            end = EndOfPhysicalLine(text, first);  // a comment
            good = true;
        } else if (text[first] == '[') {
            good = ParseSection(text, first, item, end);
            if (good) {
                currentSection = item.keyPath;
                inSection = true;
            }
        } else if (text[first] == '@' || text[first] == '"') {
            good = inSection && ParseValue(text, first, item, end);
            if (good) item.keyPath = currentSection;
        }
        if (!good) {
            item = Item{};
            end = EndOfPhysicalLine(text, start);
            doc.badLines.push_back(lineNumber);
        }
        item.raw.assign(text.substr(start, end - start));
        lineNumber += std::size_t(std::count(item.raw.begin(), item.raw.end(), '\n'));
        doc.items.push_back(std::move(item));
        pos = end;
    }
    return doc;
}

void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

std::string FormatValueLine(std::string_view name, std::string_view data, const std::string& lineEnd) {
    std::string out;
    if (name.empty())
        out += '@';
    else
        AppendQuoted(out, name);
    out += '=';
    AppendQuoted(out, data);
    out += lineEnd;
    return out;
}

std::string FormatRegistryText(const RegistryDocument& doc) {
    std::string out;
    for (const Item& item : doc.items) out += item.raw;
    return out;
}

// ---- changes to the document ----

bool IsBlankLine(const Item& item) {
    return item.kind == Item::Kind::Other && AfterLineEnd(item.raw, 0) == item.raw.size() &&
           !item.raw.empty() && item.raw.back() == '\n';
}

// A new item goes in at `index`: the line before it must have ended.
void InsertItem(RegistryDocument& doc, std::size_t index, Item item) {
    if (index > 0) {
        std::string& before = doc.items[index - 1].raw;
        if (!before.empty() && before.back() != '\n' && before != kByteOrderMark) before += doc.lineEnd;
    }
    doc.items.insert(doc.items.begin() + std::ptrdiff_t(index), std::move(item));
}

std::ptrdiff_t FindSection(const RegistryDocument& doc, std::string_view path) {
    for (std::size_t i = 0; i < doc.items.size(); ++i)
        if (doc.items[i].kind == Item::Kind::Section && EqualsNoCase(doc.items[i].keyPath, path))
            return std::ptrdiff_t(i);
    return -1;
}

// Appends a section header, a blank line apart from what comes before.
std::size_t AddSection(RegistryDocument& doc, std::string_view path) {
    bool onlyMark = doc.items.empty() || (doc.items.size() == 1 && doc.items[0].raw == kByteOrderMark);
    if (!onlyMark && !IsBlankLine(doc.items.back()))
        InsertItem(doc, doc.items.size(), {Item::Kind::Other, doc.lineEnd, {}, {}, {}});
    std::string raw = "[" + std::string(path) + "]" + doc.lineEnd;
    InsertItem(doc, doc.items.size(), {Item::Kind::Section, raw, std::string(path), {}, {}});
    return doc.items.size() - 1;
}

bool IsValueOf(const Item& item, std::string_view path, std::string_view name) {
    return item.kind == Item::Kind::Value && EqualsNoCase(item.keyPath, path) && EqualsNoCase(item.name, name);
}

void SetValueInDocument(RegistryDocument& doc, std::string_view path, std::string_view name,
                        std::string_view data) {
    std::ptrdiff_t existing = -1;
    for (std::size_t i = 0; i < doc.items.size();) {
        if (IsValueOf(doc.items[i], path, name)) {
            if (existing < 0) {
                existing = std::ptrdiff_t(i);
            } else {
                // A later duplicate would hide the new data from readers.
                doc.items.erase(doc.items.begin() + std::ptrdiff_t(i));
                continue;
            }
        }
        ++i;
    }
    if (existing >= 0) {
        Item& item = doc.items[std::size_t(existing)];
        item.data.assign(data);
        // The line keeps its own end (a last line may have none).
        bool ended = !item.raw.empty() && item.raw.back() == '\n';
        item.raw = FormatValueLine(item.name, data, ended ? doc.lineEnd : std::string());
        return;
    }
    std::ptrdiff_t section = FindSection(doc, path);
    if (section < 0) section = std::ptrdiff_t(AddSection(doc, path));
    std::size_t at = std::size_t(section) + 1;
    if (!name.empty()) {
        for (std::size_t i = 0; i < doc.items.size(); ++i)
            if (doc.items[i].kind == Item::Kind::Value && EqualsNoCase(doc.items[i].keyPath, path)) at = i + 1;
    }
    Item item{Item::Kind::Value, FormatValueLine(name, data, doc.lineEnd), doc.items[std::size_t(section)].keyPath,
              std::string(name), std::string(data)};
    InsertItem(doc, at, std::move(item));
}

void DeleteValueInDocument(RegistryDocument& doc, std::string_view path, std::string_view name) {
    std::erase_if(doc.items, [&](const Item& item) { return IsValueOf(item, path, name); });
}

// ---- the file ----

// Follows symbolic links at `path` to the file they end at, so a settings
// file kept elsewhere (a dotfiles folder) is written through the link
// instead of the link being replaced by a file.
bool ResolveLinks(const std::string& path, std::string& target) {
    target = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::vector<char> buffer(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (n < 0 || std::size_t(n) >= buffer.size()) {
            if (n >= 0) errno = ENAMETOOLONG;
            return false;
        }
        std::string next(buffer.data(), std::size_t(n));
        if (next.empty()) {
            errno = ENOENT;
            return false;
        }
        target = next.front() == '/' ? next : ParentFolderOf(target) + next;
    }
    errno = ELOOP;
    return false;
}

LoadState LoadRegistryFile(const std::string& path, RegistryDocument& doc, std::string& problem) {
    doc = RegistryDocument{};
    if (path.empty()) return LoadState::Missing;
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return LoadState::Missing;
        problem = "The settings file " + Quoted(path) + " could not be read (" + std::strerror(errno) + ").";
        return LoadState::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "The settings file " + Quoted(path) + " could not be read (" +
                  (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file") + ").";
        return LoadState::Unreadable;
    }
    std::string text;
    char buffer[1 << 14];
    for (;;) {
        ssize_t n = ReadFd(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            problem = "The settings file " + Quoted(path) + " could not be read (" + std::strerror(errno) + ").";
            return LoadState::Unreadable;
        }
        text.append(buffer, std::size_t(n));
        if (text.size() > kMaxFileSize) {
            problem = "The settings file " + Quoted(path) + " is too large to be a settings file.";
            return LoadState::Unreadable;
        }
        if (std::size_t(n) < sizeof buffer) break;
    }
    doc = ParseRegistryText(text);
    if (!doc.badLines.empty()) {
        std::string lines;
        for (std::size_t i = 0; i < doc.badLines.size() && i < 10; ++i)
            lines += (i ? ", " : "") + std::to_string(doc.badLines[i]);
        if (doc.badLines.size() > 10) lines += ", ...";
        problem = "The settings file " + Quoted(path) + " has " +
                  (doc.badLines.size() == 1 ? "a line" : "lines") + " that could not be understood (line" +
                  (doc.badLines.size() == 1 ? " " : "s ") + lines +
                  "). They were skipped and are kept in the file as they are.";
    }
    return LoadState::Loaded;
}

std::string UnreadableProblemText(const std::string& problem) {
    return problem + " Its settings are not used, and nothing is saved to it until it can be read.";
}

// Reads the file for a reader; what could not be read is reported once.
std::vector<KeyData> ReadRegistry() {
    RegistryDocument doc;
    std::string problem;
    LoadState state = LoadRegistryFile(RegistryFilePath(), doc, problem);
    if (state == LoadState::Unreadable)
        RecordLoadProblem(UnreadableProblemText(problem));
    else if (!problem.empty())
        RecordLoadProblem(problem);
    return KeysOf(doc);
}

// Makes the folder the file lives in (private: the file holds passwords).
bool MakeFolderFor(const std::string& path) {
    std::string folder = ParentFolderOf(path);
    if (folder.empty() || IsDirectory(folder)) return true;
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return IsDirectory(folder);
}

void SyncFolderOf(const std::string& path) {
    std::string folder = ParentFolderOf(path);
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// An exclusive lock on "<file>.lock", held for one read-modify-write. The lock
// file itself is never removed: removing it would let two writers lock two
// different files.
class CRegistryLock {
public:
    explicit CRegistryLock(const std::string& path) {
        m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int saved = errno;
                ::close(m_fd);
                m_fd = -1;
                errno = saved;
                return;
            }
        }
    }
    ~CRegistryLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }
    CRegistryLock(const CRegistryLock&) = delete;
    CRegistryLock& operator=(const CRegistryLock&) = delete;
    bool Held() const noexcept { return m_fd >= 0; }

private:
    int m_fd = -1;
};

bool WriteFailed(const std::string& path, const char* what, int error) {
    t_strWriteProblem = "The settings file " + Quoted(path) + " could not be " + what + " (" +
                        std::strerror(error) + ").";
    return false;
}

// Applies `change` to the file's current contents under the lock and writes
// the result atomically. `after` receives the keys as written. A file that
// cannot be read is never replaced: that would lose whatever it holds.
bool UpdateRegistry(const std::function<void(RegistryDocument&)>& change, std::vector<KeyData>& after) {
    t_strWriteProblem.clear();
    std::string path = RegistryFilePath();
    if (path.empty()) {
        t_strWriteProblem = "There is no place for the settings file: set HOME or LOCKVANE_REGISTRY.";
        return false;
    }
    std::string target;
    if (!ResolveLinks(path, target)) return WriteFailed(path, "written", errno);
    if (!MakeFolderFor(target)) return WriteFailed(target, "written", errno);
    CRegistryLock lock(target);
    if (!lock.Held()) return WriteFailed(target, "written", errno);

    RegistryDocument doc;
    std::string problem;
    if (LoadRegistryFile(target, doc, problem) == LoadState::Unreadable) {
        RecordLoadProblem(UnreadableProblemText(problem));
        t_strWriteProblem = problem + " Nothing was saved, so that nothing in it is lost.";
        return false;
    }
    change(doc);

    std::string text = FormatRegistryText(doc);
    // A save killed half-way leaves its temporary copy, which holds the FTP
    // passwords; the next save clears it.
    RemoveStaleTemporaries(ParentFolderOf(target));
    CAtomicFile file;
    if (!file.Open(target)) return WriteFailed(target, "written", errno);
    if (!text.empty() && io::Fwrite(text.data(), 1, text.size(), file.Stream()) != text.size())
        return WriteFailed(target, "written", errno ? errno : EIO);
    if (!file.Commit(0600)) return WriteFailed(target, "written", errno);
    SyncFolderOf(target);
    after = KeysOf(doc);
    return true;
}

}  // namespace

std::string RegistryFilePath() {
    const char* explicitPath = std::getenv("LOCKVANE_REGISTRY");
    if (explicitPath && *explicitPath) return explicitPath;
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/lockvane/registry";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/lockvane/registry";
    return {};
}

std::string TakeRegistryLoadProblem() {
    std::lock_guard<std::mutex> lock(g_problemMutex);
    return std::exchange(g_strPendingProblem, std::string());
}

void ForgetRegistryLoadProblem() {
    std::lock_guard<std::mutex> lock(g_problemMutex);
    g_bProblemRecorded = false;
    g_strPendingProblem.clear();
}

bool RegistryFileIsUnreadable() {
    RegistryDocument doc;
    std::string problem;
    return LoadRegistryFile(RegistryFilePath(), doc, problem) == LoadState::Unreadable;
}

std::string LastRegistryWriteProblem() { return t_strWriteProblem; }

bool CRegistryKey::Open(std::string_view keyPath) {
    Close();
    std::vector<KeyData> keys = ReadRegistry();
    if (!KeyExists(keys, keyPath)) return false;
    m_strPath.assign(keyPath);
    if (KeyData* key = FindKey(keys, keyPath)) m_values = std::move(key->values);
    m_bOpen = true;
    return true;
}

bool CRegistryKey::Create(std::string_view keyPath) {
    Close();
    if (!IsValidKeyPath(keyPath)) {
        t_strWriteProblem = "\"" + std::string(keyPath) + "\" is not a usable key path.";
        return false;
    }
    std::vector<KeyData> keys = ReadRegistry();
    if (!FindKey(keys, keyPath)) {
        bool written = UpdateRegistry(
            [&](RegistryDocument& doc) {
                if (FindSection(doc, keyPath) < 0) AddSection(doc, keyPath);
            },
            keys);
        if (!written) return false;
    }
    m_strPath.assign(keyPath);
    if (KeyData* key = FindKey(keys, keyPath)) m_values = std::move(key->values);
    m_bOpen = true;
    return true;
}

void CRegistryKey::Close() noexcept {
    m_bOpen = false;
    m_strPath.clear();
    m_values.clear();
}

bool CRegistryKey::EnumValueName(std::size_t index, std::string& name) const {
    if (!m_bOpen || index >= m_values.size()) return false;
    name = m_values[index].first;
    return true;
}

std::optional<std::string> CRegistryKey::QueryValue(std::string_view name) const {
    if (!m_bOpen) return std::nullopt;
    for (const auto& value : m_values)
        if (EqualsNoCase(value.first, name)) return value.second;
    return std::nullopt;
}

bool CRegistryKey::SetValue(std::string_view name, std::string_view data) {
    if (!m_bOpen) return false;
    std::vector<KeyData> after;
    bool written = UpdateRegistry(
        [&](RegistryDocument& doc) { SetValueInDocument(doc, m_strPath, name, data); }, after);
    if (!written) return false;
    m_values.clear();
    if (KeyData* key = FindKey(after, m_strPath)) m_values = std::move(key->values);
    return true;
}

bool CRegistryKey::DeleteValue(std::string_view name) {
    if (!m_bOpen) return false;
    std::vector<KeyData> after;
    bool written = UpdateRegistry(
        [&](RegistryDocument& doc) { DeleteValueInDocument(doc, m_strPath, name); }, after);
    if (!written) return false;
    m_values.clear();
    if (KeyData* key = FindKey(after, m_strPath)) m_values = std::move(key->values);
    return true;
}

}  // namespace lockvane
