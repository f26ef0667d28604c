// Reading a passphrase from a file, the environment or the terminal.
#include "platform/PassphraseInput.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {

// One line from `f` without its line end (a final "\r" is dropped too).
bool ReadLine(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(char(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any && !std::ferror(f);
}

}  // namespace

PassphraseReadStatus ReadPassphrase(const PassphraseSource& source, std::string& passphrase) {
    passphrase.clear();
    if (source.file) {
        if (*source.file == "-") return ReadLine(stdin, passphrase) ? PassphraseReadStatus::Ok
                                                                     : PassphraseReadStatus::FileUnreadable;
        FilePtr f = OpenFile(*source.file, "rb");
        if (!f || !ReadLine(f.get(), passphrase)) return PassphraseReadStatus::FileUnreadable;
        return PassphraseReadStatus::Ok;
    }
    const char* env = source.environmentVariable.empty() ? nullptr : std::getenv(source.environmentVariable.c_str());
    if (env) {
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
    bool ok = ReadLine(term, passphrase);
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    std::fclose(term);
    return ok ? PassphraseReadStatus::Ok : PassphraseReadStatus::NoTerminal;
}

}  // namespace lockvane
