// What reading a passphrase needs from the system: the terminal (the
// console on Windows), the environment and opening a file by its UTF-8 name.
// PassphraseInput.cpp holds what is the same everywhere.
#pragma once

#include <cstdio>
#include <string>

#include "platform/PassphraseInput.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lockvane {

enum class LineStatus { Ok, Nothing, TooLong, Failed };

// Clears a secret's bytes before the string lets them go.
void WipeSecretText(std::string& text) noexcept;
// One line from `f` up to the cap (see PassphraseInput.cpp).
LineStatus ReadCappedLine(std::FILE* f, std::string& line);

// Opens a file named in UTF-8 for reading; nullptr on failure.
std::FILE* OpenSecretFile(const std::string& path);

enum class EnvironmentStatus { Ok, Unset, TooLong };
// The variable's value as UTF-8.
EnvironmentStatus ReadSecretEnvironment(const std::string& name, std::string& value);

// Asks with echo off (twice with a confirm prompt).
PassphraseReadStatus ReadFromTerminal(const PassphraseSource& source, std::string& passphrase);

}  // namespace lockvane
