// Where the command-line programs get a passphrase (or another secret) from:
// a file's first line ("-" for standard input), else an environment
// variable, else a prompt on the terminal with echo off.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lockvane {

struct PassphraseSource {
    std::optional<std::string> file;  // --passphrase-file; "-" is standard input
    std::string environmentVariable = "LOCKVANE_PASSPHRASE";  // "" to skip
    std::string prompt = "Passphrase: ";
};

// The most read from any source: far beyond any passphrase the format takes,
// so a file such as /dev/zero or a stream without a line end cannot make
// the reader grow without end.
inline constexpr std::size_t kMaxSecretLength = 1024;

enum class PassphraseReadStatus {
    Ok,
    FileUnreadable,
    NoTerminal,
    TooLong,  // longer than kMaxSecretLength: refused, never cut short
};

// The passphrase as read, untrimmed (callers trim and check its length).
// Whatever was read of a refused one is wiped.
[[nodiscard]] PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase);

}  // namespace lockvane
