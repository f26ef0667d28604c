// Reading a passphrase from a file, the environment or the terminal.
#include "platform/PassphraseInput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {

void Wipe(std::string& text) {
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

// One line from `f` without its line end (a final "\r" is dropped too), at
// most kMaxSecretLength bytes of it (and the "\r").
PassphraseReadStatus ReadLine(std::FILE* f, std::string& line, PassphraseReadStatus unreadable) {
    line.clear();
    // Room for the longest line, so the string never moves (and leaves a
    // copy of the secret behind in freed memory).
    line.reserve(kMaxSecretLength + 2);
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() > kMaxSecretLength) {
            Wipe(line);
            return PassphraseReadStatus::TooLong;
        }
        line.push_back(char(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxSecretLength) {
        Wipe(line);
        return PassphraseReadStatus::TooLong;
    }
    if (!any || std::ferror(f)) {
        Wipe(line);
        return unreadable;
    }
    return PassphraseReadStatus::Ok;
}

}  // namespace

PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase) {
    passphrase.clear();
    if (source.file) {
        if (*source.file == "-") return ReadLine(stdin, passphrase, PassphraseReadStatus::FileUnreadable);
        FilePtr f = OpenFile(*source.file, "rb");
        if (!f) return PassphraseReadStatus::FileUnreadable;
        // Not buffered: the stream's own buffer would keep a copy of the
        // secret that nobody wipes.
        std::setvbuf(f.get(), nullptr, _IONBF, 0);
        return ReadLine(f.get(), passphrase, PassphraseReadStatus::FileUnreadable);
    }
    const char* env = source.environmentVariable.empty() ? nullptr : std::getenv(source.environmentVariable.c_str());
    if (env) {
        if (std::strlen(env) > kMaxSecretLength) return PassphraseReadStatus::TooLong;
        passphrase = env;
        return PassphraseReadStatus::Ok;
    }
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return PassphraseReadStatus::NoTerminal;
    std::FILE* term = ::fdopen(tty, "r+");
    if (!term) {
        ::close(tty);
        return PassphraseReadStatus::NoTerminal;
    }
    std::setvbuf(term, nullptr, _IONBF, 0);
    termios saved{};
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::fputs(source.prompt.c_str(), term);
    std::fflush(term);
    PassphraseReadStatus status = ReadLine(term, passphrase, PassphraseReadStatus::NoTerminal);
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    std::fclose(term);
    return status;
}

}  // namespace lockvane
