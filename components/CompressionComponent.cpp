// zstd streaming compression of one file into "<path>.cmp".
#include "components/CompressionComponent.h"

#include <vector>
#include <zstd.h>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {
struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
}  // namespace

int32_t CZstdCompressionComponent::Compress(const std::string& path) {
    FilePtr in = OpenFile(path, "rb");
    if (!in) return 0;
    CAtomicFile out;
    if (!out.Open(path + ".cmp")) return 0;

    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return 0;
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    // The size is known up front for regular files; putting it in the frame
    // header lets the unpacker check the length as well as the checksum.
    int64_t size = FileSize(path);
    if (size >= 0) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), uint64_t(size));

    std::vector<char> inBuf(ZSTD_CStreamInSize());
    std::vector<char> outBuf(ZSTD_CStreamOutSize());
    for (;;) {
        std::size_t n = ReadFully(in.get(), inBuf.data(), inBuf.size());
        if (std::ferror(in.get())) return 0;
        bool last = n < inBuf.size();
        ZSTD_inBuffer input{inBuf.data(), n, 0};
        ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        bool finished = false;
        do {
            ZSTD_outBuffer output{outBuf.data(), outBuf.size(), 0};
            std::size_t remaining = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
            if (ZSTD_isError(remaining)) return 0;
            if (output.pos && std::fwrite(outBuf.data(), 1, output.pos, out.Stream()) != output.pos) return 0;
            finished = last ? remaining == 0 : input.pos == input.size;
        } while (!finished);
        if (last) break;
    }
    return out.Commit(0600) ? 1 : 0;
}

}  // namespace lockvane
