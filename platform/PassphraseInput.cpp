// Reading a passphrase from a file, the environment or the terminal, each up
// to the same cap.
#include "platform/PassphraseInput.h"

#include <cstdio>
#include <cstring>

#include "platform/PassphraseInputSystem.h"

namespace lockvane {

void WipeSecretText(std::string& text) noexcept {
#ifdef _WIN32
    if (!text.empty()) SecureZeroMemory(text.data(), text.size());
#else
    if (!text.empty()) explicit_bzero(text.data(), text.size());
#endif
    text.clear();
}

namespace {

void Wipe(std::string& text) noexcept { WipeSecretText(text); }

}  // namespace

// One line from `f` without its line end (a final "\r" is dropped too),
// reading no further than the cap allows: a line that goes on past it is
// TooLong as soon as that is known, without reading the rest.
LineStatus ReadCappedLine(std::FILE* f, std::string& line) {
    Wipe(line);
    // Room for the cap and a "\r" reserved up front, so the secret is never
    // copied by a growing string and left behind in freed memory.
    line.reserve(kMaxSecretInputLength + 2);
    bool any = false;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() > kMaxSecretInputLength) {  // the cap and a "\r" are already there
            Wipe(line);
            return LineStatus::TooLong;
        }
        line.push_back(char(c));
    }
    if (std::ferror(f)) {
        Wipe(line);
        return LineStatus::Failed;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxSecretInputLength) {
        Wipe(line);
        return LineStatus::TooLong;
    }
    return any ? LineStatus::Ok : LineStatus::Nothing;
}

namespace {

PassphraseReadStatus FromFileLine(LineStatus status) {
    switch (status) {
        case LineStatus::Ok: return PassphraseReadStatus::Ok;
        case LineStatus::TooLong: return PassphraseReadStatus::TooLong;
        case LineStatus::Nothing:
        case LineStatus::Failed: break;
    }
    return PassphraseReadStatus::FileUnreadable;
}

}  // namespace

PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase) {
    Wipe(passphrase);
    if (source.file) {
        if (*source.file == "-") return FromFileLine(ReadCappedLine(stdin, passphrase));
        std::FILE* f = OpenSecretFile(*source.file);
        if (!f) return PassphraseReadStatus::FileUnreadable;
        const PassphraseReadStatus status = FromFileLine(ReadCappedLine(f, passphrase));
        std::fclose(f);
        return status;
    }
    if (!source.environmentVariable.empty()) {
        const EnvironmentStatus env = ReadSecretEnvironment(source.environmentVariable, passphrase);
        if (env == EnvironmentStatus::TooLong) return PassphraseReadStatus::TooLong;
        if (env == EnvironmentStatus::Ok) return PassphraseReadStatus::Ok;
    }
    return ReadFromTerminal(source, passphrase);
}

}  // namespace lockvane
