// The ProgID table behind CreateComponent.
#include "platform/ComponentRegistry.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "platform/FileUtil.h"

namespace lockvane {
namespace {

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
        factory = it->second;
    }
    try {
        return factory();
    } catch (...) {
        return nullptr;
    }
}

int32_t CCompressionComponent::CompressInto(const std::string& path, const std::string& stagingPath,
                                            CByteSink& sink) {
    const std::string output = stagingPath + ".cmp";
    ::unlink(stagingPath.c_str());
    ::unlink(output.c_str());
    int32_t result = 0;
    // The link must lead to the file from wherever it lies.
    std::string target = path;
    if (target.empty() || target[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) target = std::string(cwd) + "/" + path;
    }
    if (::symlink(target.c_str(), stagingPath.c_str()) == 0 && Compress(stagingPath) != 0) {
        int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::vector<uint8_t> buffer(1 << 16);
            for (;;) {
                ssize_t n = ReadFd(fd, buffer.data(), buffer.size());
                if (n < 0 || (n > 0 && !sink.Write(buffer.data(), std::size_t(n)))) break;
                if (std::size_t(n) < buffer.size()) {
                    result = 1;
                    break;
                }
            }
            ::close(fd);
        }
    }
    ::unlink(stagingPath.c_str());
    ::unlink(output.c_str());
    return result;
}

}  // namespace lockvane
