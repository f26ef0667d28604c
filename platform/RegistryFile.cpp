// The registry file: parsing, formatting, the locked atomic update and the
// once-per-process report of a damaged file.
#include "platform/RegistryFile.h"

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
#include "platform/Text.h"

namespace lockvane {
namespace {

// Far more than any store this program writes; a bigger file is not ours.
constexpr std::size_t kMaxFileSize = 16u << 20;

struct KeyData {
    std::string strPath;
    std::vector<std::pair<std::string, std::string>> values;  // name, data
};

struct RegistryData {
    std::vector<KeyData> keys;
};

enum class LoadState { Missing, Loaded, Damaged };

// ---- the once-per-process problem report ----

std::mutex g_problemMutex;
bool g_bProblemRecorded = false;
std::string g_strPendingProblem;

void RecordLoadProblem(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_problemMutex);
    if (g_bProblemRecorded) return;
    g_bProblemRecorded = true;
    g_strPendingProblem = text;
}

// ---- lookups ----

KeyData* FindKey(RegistryData& data, std::string_view path) {
    for (auto& key : data.keys)
        if (EqualsNoCase(key.strPath, path)) return &key;
    return nullptr;
}

// A key exists when it has a section or a key below it does.
bool KeyExists(const RegistryData& data, std::string_view path) {
    for (const auto& key : data.keys) {
        if (EqualsNoCase(key.strPath, path)) return true;
        if (key.strPath.size() > path.size() && key.strPath[path.size()] == '\\' &&
            EqualsNoCase(std::string_view(key.strPath).substr(0, path.size()), path))
            return true;
    }
    return false;
}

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

// ---- text form ----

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

bool AtLineEnd(std::string_view text, std::size_t& pos) {
    if (pos == text.size()) return true;
    if (text[pos] == '\n') {
        ++pos;
        return true;
    }
    return false;
}

bool ParseRegistryText(std::string_view text, RegistryData& data) {
    data.keys.clear();
    std::size_t current = 0;  // index + 1 of the section being read; 0 = none yet
    std::size_t pos = 0;
    std::string name, value;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '\n') {
            ++pos;
            continue;
        }
        if (c == '[') {
            std::size_t close = text.find(']', pos + 1);
            if (close == std::string_view::npos) return false;
            std::string_view path = text.substr(pos + 1, close - pos - 1);
            if (!IsValidKeyPath(path)) return false;
            pos = close + 1;
            if (!AtLineEnd(text, pos)) return false;
            // A repeated section adds to the first one.
            current = 0;
            for (std::size_t i = 0; i < data.keys.size(); ++i)
                if (EqualsNoCase(data.keys[i].strPath, path)) current = i + 1;
            if (current == 0) {
                data.keys.push_back({std::string(path), {}});
                current = data.keys.size();
            }
            continue;
        }
        if (current == 0) return false;
        if (c == '@') {
            name.clear();
            ++pos;
        } else if (c == '"') {
            ++pos;
            if (!ParseQuoted(text, pos, name)) return false;
        } else {
            return false;
        }
        if (pos + 1 >= text.size() || text[pos] != '=' || text[pos + 1] != '"') return false;
        pos += 2;
        if (!ParseQuoted(text, pos, value)) return false;
        if (!AtLineEnd(text, pos)) return false;
        SetValueIn(data.keys[current - 1], name, value);
    }
    return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

std::string FormatRegistryText(const RegistryData& data) {
    std::string out;
    for (std::size_t i = 0; i < data.keys.size(); ++i) {
        if (i > 0) out += '\n';
        out += '[';
        out += data.keys[i].strPath;
        out += "]\n";
        for (const auto& [name, value] : data.keys[i].values) {
            if (name.empty())
                out += '@';
            else
                AppendQuoted(out, name);
            out += '=';
            AppendQuoted(out, value);
            out += '\n';
        }
    }
    return out;
}

// ---- the file ----

LoadState LoadRegistryFile(const std::string& path, RegistryData& data, std::string& problem) {
    data.keys.clear();
    if (path.empty()) return LoadState::Missing;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return LoadState::Missing;
        problem = "The settings file \"" + path + "\" could not be read (" + std::strerror(errno) + ").";
        return LoadState::Damaged;
    }
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        problem = "The settings file \"" + path + "\" could not be read.";
        return LoadState::Damaged;
    }
    std::string text;
    char buffer[1 << 14];
    for (;;) {
        std::size_t n = ReadFully(file.get(), buffer, sizeof buffer);
        text.append(buffer, n);
        if (text.size() > kMaxFileSize) {
            problem = "The settings file \"" + path + "\" is too large to be a settings file.";
            return LoadState::Damaged;
        }
        if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get())) {
        problem = "The settings file \"" + path + "\" could not be read.";
        return LoadState::Damaged;
    }
    if (!ParseRegistryText(text, data)) {
        data.keys.clear();
        problem = "The settings file \"" + path + "\" is damaged.";
        return LoadState::Damaged;
    }
    return LoadState::Loaded;
}

// Reads the file for a reader: damage reads as an empty store and is reported.
RegistryData ReadRegistry() {
    RegistryData data;
    std::string problem;
    std::string path = RegistryFilePath();
    if (LoadRegistryFile(path, data, problem) == LoadState::Damaged) {
        RecordLoadProblem(problem + " It was read as empty; it will be kept as \"" + path +
                          ".bad\" when settings are next saved.");
    }
    return data;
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
                ::close(m_fd);
                m_fd = -1;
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

// Applies `change` to the file's current contents under the lock and writes
// the result atomically. `after` receives what was written. A damaged file is
// moved aside to "<file>.bad" only once the new file is ready to take its place.
bool UpdateRegistry(const std::function<void(RegistryData&)>& change, RegistryData& after) {
    std::string path = RegistryFilePath();
    if (path.empty() || !MakeFolderFor(path)) return false;
    CRegistryLock lock(path);
    if (!lock.Held()) return false;

    RegistryData data;
    std::string problem;
    bool damaged = LoadRegistryFile(path, data, problem) == LoadState::Damaged;
    if (damaged) data.keys.clear();
    change(data);

    std::string text = FormatRegistryText(data);
    CAtomicFile file;
    if (!file.Open(path)) return false;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size())
        return false;
    std::string bad = path + ".bad";
    if (damaged && ::rename(path.c_str(), bad.c_str()) != 0) return false;
    if (!file.Commit(0600)) {
        if (damaged) ::rename(bad.c_str(), path.c_str());
        return false;
    }
    SyncFolderOf(path);
    after = std::move(data);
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

bool RegistryFileIsDamaged() {
    RegistryData data;
    std::string problem;
    return LoadRegistryFile(RegistryFilePath(), data, problem) == LoadState::Damaged;
}

bool CRegistryKey::Open(std::string_view keyPath) {
    Close();
    RegistryData data = ReadRegistry();
    if (!KeyExists(data, keyPath)) return false;
    m_strPath.assign(keyPath);
    if (KeyData* key = FindKey(data, keyPath)) m_values = std::move(key->values);
    m_bOpen = true;
    return true;
}

bool CRegistryKey::Create(std::string_view keyPath) {
    Close();
    if (!IsValidKeyPath(keyPath)) return false;
    RegistryData data = ReadRegistry();
    if (!FindKey(data, keyPath)) {
        bool written = UpdateRegistry(
            [&](RegistryData& d) {
                if (!FindKey(d, keyPath)) d.keys.push_back({std::string(keyPath), {}});
            },
            data);
        if (!written) return false;
    }
    m_strPath.assign(keyPath);
    if (KeyData* key = FindKey(data, keyPath)) m_values = std::move(key->values);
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
    RegistryData after;
    bool written = UpdateRegistry(
        [&](RegistryData& d) {
            KeyData* key = FindKey(d, m_strPath);
            if (!key) {
                d.keys.push_back({m_strPath, {}});
                key = &d.keys.back();
            }
            SetValueIn(*key, name, data);
        },
        after);
    if (!written) return false;
    if (KeyData* key = FindKey(after, m_strPath)) m_values = std::move(key->values);
    return true;
}

}  // namespace lockvane
