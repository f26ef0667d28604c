// Where the command-line programs get a passphrase (or another secret) from:
// a file's first line ("-" for standard input), else an environment
// variable, else a prompt on the terminal with echo off. Every source is
// read up to one cap, so a wrong file (/dev/zero, a disk image) ends at once
// instead of filling memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lockvane {

// Longest secret read from any source, in bytes (the line end not counted).
// A longer one is refused, never cut short: a cut passphrase would seal an
// archive under a passphrase the user never typed.
inline constexpr std::size_t kMaxSecretInputLength = 1024;

struct PassphraseSource {
    std::optional<std::string> file;  // --passphrase-file; "-" is standard input
    std::string environmentVariable = "LOCKVANE_PASSPHRASE";  // "" to skip
    std::string prompt = "Passphrase: ";
    // When not empty and the secret is typed at the terminal, it is asked
    // for a second time with this prompt and must match (a typo would
    // otherwise seal an archive nobody can open). Files and the environment
    // are read once.
    std::string confirmPrompt;
};

enum class PassphraseReadStatus {
    Ok,
    FileUnreadable,  // the file (or standard input) could not be opened or read
    NoTerminal,      // no file, no environment variable and no terminal to ask on
    TooLong,         // longer than kMaxSecretInputLength; nothing is returned
    Mismatch,        // typed twice at the terminal, differently
};

// The passphrase as read, untrimmed (callers trim and check its length).
// On any status but Ok, `passphrase` is empty.
[[nodiscard]] PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase);

}  // namespace lockvane
