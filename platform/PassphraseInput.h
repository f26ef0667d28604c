// Where the command-line programs get a passphrase from: a file's first
// line ("-" for standard input), else LOCKVANE_PASSPHRASE, else a prompt on
// the terminal with echo off.
#pragma once

#include <optional>
#include <string>

namespace lockvane {

struct PassphraseSource {
    std::optional<std::string> file;  // --passphrase-file; "-" is standard input
    std::string prompt = "Passphrase: ";
};

enum class PassphraseReadStatus { Ok, FileUnreadable, NoTerminal };

// The passphrase as read, untrimmed (callers trim and check its length).
[[nodiscard]] PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase);

}  // namespace lockvane
