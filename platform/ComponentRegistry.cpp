// The ProgID table behind CreateComponent.
#include "platform/ComponentRegistry.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "platform/FileUtil.h"
#include "platform/Io.h"

namespace lockvane {
namespace {

// Function-local statics are built on first use, and thread-safely, so registration works even
// from other static initialisers.
std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, ComponentFactory>& Registry() {
    static std::map<std::string, ComponentFactory> r;
    return r;
}

}  // namespace

void RegisterComponent(const std::string& progId, ComponentFactory factory) {
    std::lock_guard lock(RegistryMutex());
    if (factory)
        Registry()[progId] = std::move(factory);
    else
        Registry().erase(progId);
}

void UnregisterComponent(const std::string& progId) { RegisterComponent(progId, nullptr); }

std::unique_ptr<CComponent> CreateComponent(const std::string& progId) {
    ComponentFactory factory;
    {
        std::lock_guard lock(RegistryMutex());
        auto it = Registry().find(progId);
        if (it == Registry().end()) return nullptr;
        // The factory is copied out under the lock and called after the lock is released. A
        // factory may then register or create components without deadlocking on the non-recursive
        // mutex, and a concurrent unregister cannot destroy it mid-call.
        factory = it->second;
    }
    // A throwing factory counts as a failed creation and gives null, just as an unknown ProgID
    // does.
    try {
        return factory();
    } catch (...) {
        return nullptr;
    }
}

int32_t CCompressionComponent::CompressInto(int fd, const std::string& stagingPath, CByteSink& sink) {
    const std::string output = stagingPath + ".cmp";
    // Leftovers are removed first so that O_EXCL can create the staging copy. The block below
    // closes that copy before Compress reads it by name.
    io::Unlink(stagingPath.c_str());
    io::Unlink(output.c_str());
    int32_t result = 0;
    bool staged = false;
    {
        CFd copy(io::Open(stagingPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        staged = copy.Valid() && CopyFdContents(fd, copy.Get());
    }
    if (staged && Compress(stagingPath) != 0) {
        CFd in(io::Open(output.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.Valid()) {
            std::vector<uint8_t> buffer(1 << 16);
            for (;;) {
                ssize_t n = ReadFd(in.Get(), buffer.data(), buffer.size());
                if (n < 0 || (n > 0 && !sink.Write(buffer.data(), std::size_t(n)))) break;
                // ReadFd returns a short count only at end of file, so a short count (zero
                // included) means the whole ".cmp" file reached the sink. A read error or a
                // refused write leaves result at 0.
                if (std::size_t(n) < buffer.size()) {
                    result = 1;
                    break;
                }
            }
        }
    }
    io::Unlink(stagingPath.c_str());
    io::Unlink(output.c_str());
    return result;
}

}  // namespace lockvane
