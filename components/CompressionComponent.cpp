// zstd streaming compression of one file, into "<path>.cmp" or a sink.
#include "components/CompressionComponent.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zstd.h>

#include "platform/FileUtil.h"
#include "platform/Io.h"

namespace lockvane {
namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};

// One context per thread, reset for every file: creating one and growing
// its tables again costs more than compressing a small file. A reset to
// the same parameters gives the same frame as a fresh context.
ZSTD_CCtx* ThreadContext() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> t_cctx(ZSTD_createCCtx());
    return t_cctx.get();
}

class CFileSink : public CByteSink {
public:
    explicit CFileSink(std::FILE* f) : m_pFile(f) {}
    bool Write(const uint8_t* data, std::size_t size) override {
        return io::Fwrite(data, 1, size, m_pFile) == size;
    }
private:
    std::FILE* m_pFile;
};

// The one compression routine behind both methods: the file's size goes
// into the frame header (the unpacker checks the length as well as the
// checksum, and zstd refuses a file that is not that long any more), the
// input is fed in the stream's own input size and the frame ended with the
// last piece. Non-zero on success.
int32_t CompressFdTo(int fd, CByteSink& sink) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;

    ZSTD_CCtx* cctx = ThreadContext();
    if (!cctx) return 0;
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kCompressionLevel);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    if (S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && at <= st.st_size) ZSTD_CCtx_setPledgedSrcSize(cctx, uint64_t(st.st_size - at));
    }

    thread_local std::vector<char> t_in(ZSTD_CStreamInSize());
    thread_local std::vector<char> t_out(ZSTD_CStreamOutSize());
    for (;;) {
        ssize_t n = ReadFd(fd, t_in.data(), t_in.size());
        if (n < 0) return 0;
        bool last = std::size_t(n) < t_in.size();
        ZSTD_inBuffer input{t_in.data(), std::size_t(n), 0};
        ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        bool finished = false;
        do {
            ZSTD_outBuffer output{t_out.data(), t_out.size(), 0};
            std::size_t remaining = ZSTD_compressStream2(cctx, &output, &input, mode);
            if (ZSTD_isError(remaining)) return 0;
            if (output.pos && !sink.Write(reinterpret_cast<const uint8_t*>(t_out.data()), output.pos)) return 0;
            finished = last ? remaining == 0 : input.pos == input.size;
        } while (!finished);
        if (last) break;
    }
    return 1;
}

}  // namespace

int32_t CZstdCompressionComponent::Compress(const std::string& path) {
    CAtomicFile out;
    if (!out.Open(path + ".cmp")) return 0;
    CFileSink sink(out.Stream());
    CFd in(io::Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.Valid() || CompressFdTo(in.Get(), sink) == 0) return 0;
    return out.Commit(0600) ? 1 : 0;
}

int32_t CZstdCompressionComponent::CompressInto(int fd, const std::string& /*stagingPath*/, CByteSink& sink) {
    return CompressFdTo(fd, sink);
}

}  // namespace lockvane
