// A file of more than 3 GiB, mostly holes, sealed in format 2 by the
// library's streaming sealer and unsealed by the real stub: a size past
// 2 GiB, data on both sides of the 2 GiB mark, compared by
// streaming hashes. Slow (it reads and writes gigabytes), hence its own label.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "format/Format2.h"
#include "platform/FileUtil.h"

namespace lockvane::test {
namespace {

constexpr const char* kPassphrase = "large and sparse";

// BLAKE2b-256 of a whole file, read a piece at a time.
std::string HashOfFile(const std::string& path) {
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.Valid()) << path;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ReadFd(fd.Get(), buffer.data(), buffer.size());
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        crypto_generichash_update(&state, buffer.data(), std::size_t(n));
    }
    uint8_t out[32];
    crypto_generichash_final(&state, out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

TEST(LargeFormat2, ASparseFileOfThreeGibibytesComesBackWhole) {
    TempDir dir;
    const std::string source = dir / "sparse.bin";
    const uint64_t size = (3ull << 30) + 12345;
    {
        CFd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.Valid());
        ASSERT_EQ(::ftruncate(fd.Get(), off_t(size)), 0);
        const std::pair<uint64_t, std::string> marks[] = {
            {0, "start"}, {(2ull << 30) - 7, "across the 2 GiB mark"}, {size - 3, "end"}};
        for (const auto& [at, text] : marks)
            ASSERT_EQ(::pwrite(fd.Get(), text.data(), text.size(), off_t(at)), ssize_t(text.size()));
    }

    // Sealed as the library streams it: header, one stream, index, footer.
    ASSERT_TRUE(InitFormat2Crypto());
    const std::string archive = dir / "large.exe";
    ASSERT_TRUE(CopyFileReplacing(BuiltProgram("Unsealer.exe"), archive));
    {
        FilePtr out = OpenFile(archive, "ab");
        ASSERT_TRUE(out);
        const Format2Header header = NewFormat2Header(kFormat2MinimumCost);
        uint8_t headerBytes[kF2HeaderSize];
        EncodeFormat2Header(header, headerBytes);
        ASSERT_EQ(std::fwrite(headerBytes, 1, sizeof headerBytes, out.get()), sizeof headerBytes);
        CFormat2Key master;
        ASSERT_TRUE(DeriveFormat2Master(kPassphrase, header, master));
        CFormat2FileSealer sealer(master, 0, true);
        const Format2Sink sink = [&out](const uint8_t* data, std::size_t n) {
            return std::fwrite(data, 1, n, out.get()) == n;
        };
        CFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ReadFd(in.Get(), buffer.data(), buffer.size());
            ASSERT_GE(n, 0);
            if (n == 0) break;
            ASSERT_TRUE(sealer.Write(buffer.data(), std::size_t(n), sink));
        }
        ASSERT_TRUE(sealer.Finish(sink));
        ASSERT_EQ(sealer.InputBytes(), size);
        Format2Entry entry;
        entry.compressed = true;
        entry.mode = 0640;
        entry.mtimeSeconds = 1700000000;
        entry.size = sealer.InputBytes();
        entry.dataLength = sealer.OutputBytes();
        entry.name = "big/sparse.bin";
        const std::vector<uint8_t> end =
            SealFormat2Index({entry}, headerBytes, header, master, kF2HeaderSize + entry.dataLength);
        ASSERT_EQ(std::fwrite(end.data(), 1, end.size(), out.get()), end.size());
        ASSERT_EQ(std::fflush(out.get()), 0);
    }
    ASSERT_EQ(::chmod(archive.c_str(), 0755), 0);

    ProcessOptions options;
    options.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
    options.timeoutSeconds = 600;
    ProcessResult list = RunProcess({archive, "-l"}, options);
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find(std::to_string(size) + "  big/sparse.bin"), std::string::npos) << list.out;

    const std::string target = dir / "out";
    ProcessResult r = RunProcess({archive, "-C", target}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string extracted = target + "/big/sparse.bin";
    struct stat st {};
    ASSERT_EQ(::stat(extracted.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), size);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Its holes stay holes: far less than the size is on the disk.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20);
    EXPECT_EQ(HashOfFile(extracted), HashOfFile(source));
}

}  // namespace
}  // namespace lockvane::test
