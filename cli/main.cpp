// lockvane-cli: the encryption job without a window.
#include <csignal>

#include "cli/CliMain.h"

int main(int argc, char** argv) {
    // A file-size limit makes a write fail with EFBIG, which the job reports
    // and undoes, instead of killing the program mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    return lockvane::RunCli(argc, argv);
}
