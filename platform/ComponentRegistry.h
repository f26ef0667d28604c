// A small registry of components created by ProgID, standing in for COM
// automation. Creation can fail (nothing registered, or the factory gives
// up), and callers handle that as they would a failed CreateDispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace lockvane {

inline constexpr const char* kCompressionProgId = "Packlib.Packlib.1";
inline constexpr const char* kFtpProgId = "Tessaly.FTP.1";

class CComponent {
public:
    virtual ~CComponent() = default;
};

// Raised by a component call that fails instead of returning a result
// (the dispatch exception of automation); carries the component's text.
class CComponentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Takes bytes in order as they are produced; false stops the producer,
// which then fails.
class CByteSink {
public:
    virtual ~CByteSink() = default;
    [[nodiscard]] virtual bool Write(const uint8_t* data, std::size_t size) = 0;
};

// "Packlib.Packlib.1": method 1 compresses the file at `path` into
// `path` + ".cmp"; non-zero on success, 0 on failure.
class CCompressionComponent : public CComponent {
public:
    virtual int32_t Compress(const std::string& path) = 0;

    // Compresses the open file `fd` (read from its current offset to its
    // end) into `sink` instead of a ".cmp" file, with the same bytes that
    // Compress would write. The file is read through `fd` only: a name may
    // lead elsewhere by now. This default goes through Compress: it copies
    // the data to `stagingPath` (a free name in a private folder of the
    // caller's), compresses the copy, hands the ".cmp" file to the sink and
    // removes both. Components that can stream override it. Non-zero on
    // success, 0 on failure (also when the sink refuses bytes).
    virtual int32_t CompressInto(int fd, const std::string& stagingPath, CByteSink& sink);
};

// "Tessaly.FTP.1": 0 = success for every call. Calls may throw CComponentError.
class CFtpComponent : public CComponent {
public:
    virtual int32_t Connect(const std::string& host, const std::string& userName,
                            const std::string& password) = 0;
    virtual int32_t PutFile(const std::string& localPath, const std::string& remoteDirectory,
                            const std::string& remoteName) = 0;
    virtual int32_t Disconnect() = 0;
};

using ComponentFactory = std::function<std::unique_ptr<CComponent>()>;

// Registering a ProgID again replaces its factory; an empty factory removes it.
void RegisterComponent(const std::string& progId, ComponentFactory factory);
void UnregisterComponent(const std::string& progId);

// Null when nothing is registered under progId or its factory fails.
std::unique_ptr<CComponent> CreateComponent(const std::string& progId);

template <class T>
std::unique_ptr<T> CreateComponentAs(const std::string& progId) {
    std::unique_ptr<CComponent> c = CreateComponent(progId);
    if (T* typed = dynamic_cast<T*>(c.get())) {
        c.release();
        return std::unique_ptr<T>(typed);
    }
    return nullptr;
}

}  // namespace lockvane
