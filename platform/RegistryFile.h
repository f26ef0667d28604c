// The registry stand-in: one text file holding keys (sections named by their
// backslash path) with ordered string values. Reads take a snapshot of the
// file; every write is a locked read-modify-write that replaces the file
// atomically, so two programs saving at once never lose either's value.
//
//   [software\Tessaly\Lockvane\FTP]
//   @="office"
//   "office"="alice;secret;127.0.0.1:2121;/incoming"
//
// `@` is a key's default value (the value with the empty name); inside quotes
// `\\` and `\"` stand for a backslash and a quote, every other byte (line
// breaks included) stands for itself. Key paths and value names compare
// without regard to letter case, as the Windows registry's do.
//
// People edit this file by hand, so the reader is forgiving: CRLF line ends,
// a UTF-8 byte-order mark, blank lines, `;` comment lines and blanks after a
// line are all fine. A line it cannot understand is skipped (and reported
// once), never the whole file; a write changes only the lines of the values
// it sets and keeps every other line, comments and bad lines included, byte
// for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lockvane {

// $LOCKVANE_REGISTRY if set, else $XDG_CONFIG_HOME/lockvane/registry, else
// $HOME/.config/lockvane/registry; "" when none of these can be formed.
std::string RegistryFilePath();

// The first problem met while reading the file in this process (a file that
// cannot be read, or lines that were skipped), once: later calls, and later
// problems, give "". Front ends show it; the core never prints.
std::string TakeRegistryLoadProblem();

// Forgets that a problem was recorded, so the next one is recorded again
// (tests, or a front end that points the store at another file).
void ForgetRegistryLoadProblem();

// True when the registry file exists but cannot be read (permissions, a
// folder in its place, a read error). Such a file reads as empty and is
// never written over: every write fails until it can be read again.
bool RegistryFileIsUnreadable();

// Why the last failed write on this thread failed, with the file's path.
std::string LastRegistryWriteProblem();

// One open key: a snapshot of its values, in file order, taken when it is
// opened and refreshed by each of its own writes.
class CRegistryKey {
public:
    CRegistryKey() = default;

    // Opens an existing key (a key exists when it has a section of its own or
    // when a key below it does). False when it does not exist.
    [[nodiscard]] bool Open(std::string_view keyPath);
    // Opens a key, creating it (and writing the file) when it is missing.
    // Key paths may not be empty or hold ']' or a line break.
    [[nodiscard]] bool Create(std::string_view keyPath);
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_bOpen; }
    const std::string& Path() const noexcept { return m_strPath; }

    // The name of the value at `index` (counting from 0, in file order; the
    // default value, when set, comes first with the empty name). False when
    // there is no value at that index or the key is not open.
    [[nodiscard]] bool EnumValueName(std::size_t index, std::string& name) const;
    std::size_t ValueCount() const noexcept { return m_values.size(); }

    // The data of the value `name` ("" for the default value); nullopt when the
    // value does not exist. The size is the data's length: no terminator.
    std::optional<std::string> QueryValue(std::string_view name) const;

    // Sets a string value, replacing one of the same name (ignoring case) in
    // place and keeping its spelling and position; a new value is appended
    // (the default value goes first). False when the file cannot be written.
    [[nodiscard]] bool SetValue(std::string_view name, std::string_view data);

    // Removes the value `name` (ignoring case). True when it is gone
    // afterwards, also when there was none.
    [[nodiscard]] bool DeleteValue(std::string_view name);

private:
    using Value = std::pair<std::string, std::string>;  // name, data
    std::string m_strPath;
    std::vector<Value> m_values;
    bool m_bOpen = false;
};

}  // namespace lockvane
