// The ProgID table behind CreateComponent.
#include "platform/ComponentRegistry.h"

#include <map>
#include <mutex>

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

}  // namespace lockvane
