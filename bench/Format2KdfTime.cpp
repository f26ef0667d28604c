// Times the one Argon2id derivation that every format-2 seal and every
// format-2 open makes, at the cost new archives get, so that compare.sh can
// report the format's throughput with and without it. Prints the fastest of
// N derivations (default 3) in seconds, on one line, and nothing else.
//
//   format2_kdf_time [N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "format/Format2.h"

int main(int argc, char** argv) {
    using namespace lockvane;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [RUNS]\n", argv[0]);
        return 64;
    }
    if (!InitFormat2Crypto()) {
        std::fprintf(stderr, "libsodium cannot be started\n");
        return 1;
    }
    const Format2Header header = NewFormat2Header(kFormat2DefaultCost);
    const std::string_view passphrase = "bench-passphrase-1";
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        CFormat2Key master;
        const auto start = std::chrono::steady_clock::now();
        if (!DeriveFormat2Master(passphrase, header, master)) {
            std::fprintf(stderr, "the derivation failed (not enough memory for %llu MiB?)\n",
                         static_cast<unsigned long long>(kFormat2DefaultCost.memlimit >> 20));
            return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0 || seconds < best) best = seconds;
    }
    std::printf("%.3f\n", best);
    return 0;
}
