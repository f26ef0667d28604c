// Reading a passphrase on POSIX: the terminal, the environment, files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/PassphraseInputSystem.h"

namespace lockvane {
namespace {

void Wipe(std::string& text) noexcept { WipeSecretText(text); }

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

}  // namespace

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

std::FILE* OpenSecretFile(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

EnvironmentStatus ReadSecretEnvironment(const std::string& name, std::string& value) {
    const char* env = std::getenv(name.c_str());
    if (!env) return EnvironmentStatus::Unset;
    if (std::strlen(env) > kMaxSecretInputLength) return EnvironmentStatus::TooLong;
    value = env;
    return EnvironmentStatus::Ok;
}

}  // namespace lockvane
