// The stub as a POSIX program: its own file, the umask, signals.
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "format/ElfExtent.h"
#include "platform/Text.h"
#include "stub/Unsealer.h"

namespace lockvane {
namespace {

StopFlag g_nStopSignal{0};

extern "C" void OnStopSignal(int signal) { g_nStopSignal.store(signal, std::memory_order_relaxed); }

}  // namespace

uint64_t OwnProgramEnd(const CPositionalReader& file) { return ElfFileEnd(file); }

int RunUnsealerProgram(const std::string& archivePath, const UnsealOptions& options, UnsealContext context) {
    // Files get the usual 0644 less whatever the user's umask takes away.
    mode_t mask = ::umask(022);
    ::umask(mask);
    context.fileMode = 0644 & ~mask;
    context.bProgress = ::isatty(STDERR_FILENO) == 1;
    context.stop = &g_nStopSignal;

    // Interrupted, we finish the piece at hand, remove the temporary file and
    // then end by the same signal. No SA_RESTART: a passphrase prompt that is
    // interrupted returns, so the terminal's echo is put back.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

    const int status = RunUnsealerGuarded(archivePath, options, context);
    if (int signal = g_nStopSignal.load()) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return status;
}

int RunUnsealer(int argc, char** argv) {
    UnsealContext context;
    if (argc > 0 && argv[0] && *argv[0]) context.strProgramName = std::string(BareName(argv[0]));
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    UnsealOptions options;
    if (!ReadUnsealCommandLine(args, context.strProgramName, options)) return kUnsealUsage;
    return RunUnsealerProgram("/proc/self/exe", options, context);
}

}  // namespace lockvane
