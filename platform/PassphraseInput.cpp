// Reading a passphrase from a file, the environment or the terminal, each up
// to the same cap.
#include "platform/PassphraseInput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {

enum class LineStatus { Ok, Nothing, TooLong, Failed };

void Wipe(std::string& text) noexcept {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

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

PassphraseReadStatus FromFileLine(LineStatus status) {
    switch (status) {
        case LineStatus::Ok: return PassphraseReadStatus::Ok;
        case LineStatus::TooLong: return PassphraseReadStatus::TooLong;
        case LineStatus::Nothing:
        case LineStatus::Failed: break;
    }
    return PassphraseReadStatus::FileUnreadable;
}

// Asks on the terminal with echo off; restores the terminal whatever happens.
LineStatus Prompt(int tty, std::FILE* term, const std::string& prompt, std::string& line) {
    termios saved{};
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), term);
    std::fflush(term);
    LineStatus status = ReadCappedLine(term, line);
    if (status == LineStatus::TooLong) {
        // The rest of the typed line is read and dropped, so it is not
        // taken for the next answer.
        int c;
        while ((c = std::fgetc(term)) != EOF && c != '\n') {
        }
    }
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    return status;
}

PassphraseReadStatus ReadFromTerminal(const PassphraseSource& source, std::string& passphrase) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return PassphraseReadStatus::NoTerminal;
    std::FILE* term = ::fdopen(tty, "r+");
    if (!term) {
        ::close(tty);
        return PassphraseReadStatus::NoTerminal;
    }
    // Unbuffered: nothing typed stays in a buffer of ours after the close.
    std::setvbuf(term, nullptr, _IONBF, 0);
    PassphraseReadStatus result = PassphraseReadStatus::Ok;
    LineStatus status = Prompt(tty, term, source.prompt, passphrase);
    if (status == LineStatus::TooLong) {
        result = PassphraseReadStatus::TooLong;
    } else if (status != LineStatus::Ok) {
        result = PassphraseReadStatus::NoTerminal;
    } else if (!source.confirmPrompt.empty()) {
        std::string again;
        LineStatus second = Prompt(tty, term, source.confirmPrompt, again);
        if (second == LineStatus::TooLong)
            result = PassphraseReadStatus::TooLong;
        else if (second != LineStatus::Ok)
            result = PassphraseReadStatus::NoTerminal;
        else if (again != passphrase)
            result = PassphraseReadStatus::Mismatch;
        Wipe(again);
    }
    std::fclose(term);
    if (result != PassphraseReadStatus::Ok) Wipe(passphrase);
    return result;
}

}  // namespace

PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase) {
    Wipe(passphrase);
    if (source.file) {
        if (*source.file == "-") return FromFileLine(ReadCappedLine(stdin, passphrase));
        FilePtr f = OpenFile(*source.file, "rb");
        if (!f) return PassphraseReadStatus::FileUnreadable;
        return FromFileLine(ReadCappedLine(f.get(), passphrase));
    }
    const char* env = source.environmentVariable.empty() ? nullptr : std::getenv(source.environmentVariable.c_str());
    if (env) {
        if (std::strlen(env) > kMaxSecretInputLength) return PassphraseReadStatus::TooLong;
        passphrase = env;
        return PassphraseReadStatus::Ok;
    }
    return ReadFromTerminal(source, passphrase);
}

}  // namespace lockvane
