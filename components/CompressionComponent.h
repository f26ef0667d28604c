// "Packlib.Packlib.1" over libzstd: compresses a file into one zstd frame
// with its content checksum, written beside it with ".cmp" added (or handed
// to a caller's sink), so damage is caught when the archive is unpacked.
#pragma once

#include <string>

#include "platform/ComponentRegistry.h"

namespace lockvane {

inline constexpr int kCompressionLevel = 3;

class CZstdCompressionComponent : public CCompressionComponent {
public:
    // Non-zero on success; 0 when the input can't be read or the output
    // can't be written completely (no partial ".cmp" is left behind).
    int32_t Compress(const std::string& path) override;
    // Reads `fd` itself (no staging) and streams the frame to `sink`. Both
    // methods run the same routine, so their bytes are the same.
    int32_t CompressInto(int fd, const std::string& stagingPath, CByteSink& sink) override;
};

}  // namespace lockvane
