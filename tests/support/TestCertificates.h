// A certificate authority made by a test, and a server certificate for
// 127.0.0.1 signed by it, as a company server or a NAS box would have one.
// Made with the openssl program; Make() is false without it.
#pragma once

#include <string>

namespace lockvane::test {

struct CTestCertificates {
    std::string caPem;      // the CA's certificate: what a client is told to trust
    std::string serverPem;  // the server's certificate followed by its key

    // Writes both into `folder`.
    [[nodiscard]] bool Make(const std::string& folder);
};

}  // namespace lockvane::test
