// The terminal host of the encryption job.
#include "cli/CliHost.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {

// Shared between the signal handler and IsCancelRequested. It is atomic so the handler's exchange
// and the job's polling read and write it without a data race.
std::atomic<bool> g_bInterrupted{false};

void OnInterrupt(int signal) {
    // exchange returns the earlier value. The first signal only sets the flag for the job to see.
    // A second one restores the default action and re-raises the signal, so the process ends at
    // once.
    if (g_bInterrupted.exchange(true)) {
        // Asked twice: stop now. The run's temporaries are locked files
        // that the next run clears; nothing partial has a final name.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

// Steady clock, so a change to the wall clock cannot stall or hurry the progress redraws.
long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The bar is drawn only when standard error is a terminal. The constructor clears any interrupt
// left from an earlier host before installing the handlers.
CCliHost::CCliHost(std::optional<std::string> output, bool overwrite)
    : m_strOutput(std::move(output)), m_bOverwrite(overwrite), m_bTerminal(::isatty(2) == 1) {
    g_bInterrupted = false;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

// Erases a bar still on screen and puts back the default handlers, so Ctrl+C after the job ends
// the program normally.
CCliHost::~CCliHost() {
    ClearProgressLine();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void CCliHost::ShowMessage(const std::string& text, const std::string& caption, MessageIcon) {
    ClearProgressLine();
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

std::optional<std::string> CCliHost::ConfirmArchivePath(const std::string& initialFolder) {
    // Without -o the archive is kDefaultArchiveName in the folder the job offers.
    std::string path = m_strOutput ? *m_strOutput : initialFolder + "/" + kDefaultArchiveName;
    if (FileExists(path) && !m_bOverwrite) {
        // The save dialog would have asked; on a command line the answer is
        // --overwrite, and without it the run ends as cancelled.
        std::fprintf(stderr, "lockvane-cli: %s already exists; use --overwrite to replace it\n", path.c_str());
        return std::nullopt;
    }
    return path;
}

bool CCliHost::ConfirmReplaceSplitOutputs(const std::vector<std::string>& earlier) {
    if (m_bOverwrite) return true;
    ClearProgressLine();
    // Names only the first earlier piece, adding ", ..." when there are more.
    std::fprintf(stderr, "lockvane-cli: the destination holds an earlier split (%s%s); use --overwrite to replace it\n",
                 earlier.front().c_str(), earlier.size() > 1 ? ", ..." : "");
    return false;
}

void CCliHost::ShowNotice(const std::string& text, const std::string& caption) {
    ClearProgressLine();
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void CCliHost::ReportProgress(const JobProgress& p) {
    if (!m_bTerminal) return;
    long long now = NowMs();
    bool last = p.filesDone == p.filesTotal;
    // Redraws at most every 100 ms, but the final state (all files done) is always drawn.
    // m_nLastDrawMs starts at 0, so the first call draws.
    if (!last && now - m_nLastDrawMs < 100) return;
    m_nLastDrawMs = now;
    // Bytes give the fraction when known, otherwise files, otherwise 1. For example, 3 of 4 files
    // with 0 bytes total gives 0.75: 22 of 30 '#' (int(22.5)), shown as 75%.
    double fraction = p.bytesTotal ? double(p.bytesDone) / double(p.bytesTotal)
                                   : (p.filesTotal ? double(p.filesDone) / double(p.filesTotal) : 1.0);
    if (fraction > 1) fraction = 1;
    constexpr int kWidth = 30;
    int filled = int(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = '\0';
    // The leading \r puts each redraw over the previous one on the same line.
    std::fprintf(stderr, "\r[%s] %3d%%  %llu/%llu files  %.1f/%.1f MB", bar, int(fraction * 100),
                 (unsigned long long)p.filesDone, (unsigned long long)p.filesTotal, double(p.bytesDone) / 1e6,
                 double(p.bytesTotal) / 1e6);
    std::fflush(stderr);
    m_bProgressShown = true;
}

bool CCliHost::IsCancelRequested() { return g_bInterrupted.load(); }

void CCliHost::ClearProgressLine() {
    if (!m_bProgressShown) return;
    // Carriage return plus the erase-to-end-of-line escape, so the next message starts on a clean
    // line.
    std::fputs("\r\033[K", stderr);
    m_bProgressShown = false;
}

}  // namespace lockvane
