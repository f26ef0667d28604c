// Where the command-line programs get a passphrase (or another secret) from:
// a file's first line ("-" for standard input), else an environment
// variable, else a prompt on the terminal with echo off.
#pragma once

#include <optional>
#include <string>

namespace lockvane {

struct PassphraseSource {
    std::optional<std::string> file;  // --passphrase-file; "-" is standard input
    std::string environmentVariable = "LOCKVANE_PASSPHRASE";  // "" to skip
    std::string prompt = "Passphrase: ";
};

enum class PassphraseReadStatus { Ok, FileUnreadable, NoTerminal };

// The passphrase as read, untrimmed (callers trim and check its length).
[[nodiscard]] PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase);

}  // namespace lockvane
