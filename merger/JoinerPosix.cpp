// The merger's system part on POSIX.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "format/ElfExtent.h"
#include "merger/JoinerSystem.h"
#include "platform/FileUtil.h"

namespace lockvane {
namespace {

// The number of the last stop signal caught, 0 while none. Only the handler writes it; the join
// loop and EndByCaughtStop read it.
StopFlag g_nStopSignal{0};

extern "C" void OnJoinStopSignal(int signal) { g_nStopSignal.store(signal, std::memory_order_relaxed); }

// Device and inode numbers identify a file, so two paths or descriptors to the same file compare
// equal.
JoinFileId IdOf(const struct stat& st) { return JoinFileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

}  // namespace

JoinFileId FileIdOf(const CArchiveFile& file) {
    struct stat st {};
    if (::fstat(file.Descriptor(), &st) != 0) return {};
    return IdOf(st);
}

JoinPathInfo LookAtPath(const std::string& path) {
    JoinPathInfo info;
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is seen as a link. stat then follows it
    // and fails for a link that leads nowhere, leaving bReaches false.
    if (::lstat(path.c_str(), &st) != 0) return info;
    info.bExists = true;
    info.bFolder = S_ISDIR(st.st_mode);
    info.bRegular = S_ISREG(st.st_mode);
    info.id = IdOf(st);
    struct stat target {};
    info.bReaches = ::stat(path.c_str(), &target) == 0;
    if (info.bReaches) info.targetId = IdOf(target);
    return info;
}

std::string JoinFolderOf(const std::string& path) { return ParentFolderOf(path); }

uint64_t JoinProgramEnd(const CPositionalReader& file) { return ElfFileEnd(file); }

CJoinOutput::~CJoinOutput() { delete static_cast<CAtomicFile*>(m_pFile); }

bool CJoinOutput::Open(const std::string& path) {
    // m_pFile is set before Open, so the destructor deletes the object even when Open fails.
    auto* file = new CAtomicFile;
    m_pFile = file;
    m_strTarget = path;
    if (!file->Open(path)) return false;
    m_strTemp = file->TemporaryPath();
    return true;
}

bool CJoinOutput::Write(const uint8_t* data, std::size_t size) {
    auto* file = static_cast<CAtomicFile*>(m_pFile);
    return std::fwrite(data, 1, size, file->Stream()) == size;
}

bool CJoinOutput::Flush() { return std::fflush(static_cast<CAtomicFile*>(m_pFile)->Stream()) == 0; }

bool CJoinOutput::Commit(bool replace) {
    // The joined archive is a program the recipient runs next: executable
    // for whoever the umask lets run it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<CAtomicFile*>(m_pFile)->Commit(0777 & ~mask, replace);
}

std::string JoinerOwnPath() { return SelfExecutablePath(); }

const StopFlag* CatchJoinerStops() {
    struct sigaction action {};
    action.sa_handler = OnJoinStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    return &g_nStopSignal;
}

void EndByCaughtStop() {
    if (int signal = g_nStopSignal.load()) {
        // Restoring the default action and raising the signal again ends the process by that
        // signal, so the parent sees it killed by SIGINT, SIGTERM or SIGHUP.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

}  // namespace lockvane
