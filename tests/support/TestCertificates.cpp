// Making the test CA and the server certificate it signs.
#include "TestCertificates.h"

#include "TestSupport.h"

namespace lockvane::test {

// The paths in caPem and serverPem are set before any openssl step, so they hold even when Make
// returns false. A failing step returns at once and leaves earlier files behind.
bool CTestCertificates::Make(const std::string& folder) {
    const std::string openssl = "/usr/bin/openssl";
    const std::string caKey = folder + "/ca.key", serverKey = folder + "/server.key";
    const std::string request = folder + "/server.csr", serverCert = folder + "/server.crt";
    const std::string extensions = folder + "/server.ext";
    caPem = folder + "/ca.pem";
    serverPem = folder + "/server.pem";
    // EC keys: made in milliseconds, where RSA keys take a while.
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

    // This step makes a self-signed CA valid for two days, marked as a CA, whose key may sign
    // certificates.
    std::vector<std::string> makeCa = {openssl, "req", "-x509"};
    makeCa.insert(makeCa.end(), ecKey.begin(), ecKey.end());
    makeCa.insert(makeCa.end(), {"-days", "2", "-subj", "/CN=Lockvane Test CA", "-addext",
                                 "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign", "-keyout", caKey, "-out", caPem});
    if (RunProcess(makeCa).exitCode != 0) return false;

    std::vector<std::string> makeRequest = {openssl, "req"};
    makeRequest.insert(makeRequest.end(), ecKey.begin(), ecKey.end());
    // The request's subject is 127.0.0.1. The extension file written next puts that address in
    // subjectAltName, where clients match an IP host.
    makeRequest.insert(makeRequest.end(), {"-subj", "/CN=127.0.0.1", "-keyout", serverKey, "-out", request});
    if (RunProcess(makeRequest).exitCode != 0) return false;

    WriteFileText(extensions, "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // The CA signs the request with the extension file applied. -CAcreateserial writes a serial
    // file next to the CA certificate.
    if (RunProcess({openssl, "x509", "-req", "-in", request, "-CA", caPem, "-CAkey", caKey, "-CAcreateserial",
                    "-days", "2", "-extfile", extensions, "-out", serverCert})
            .exitCode != 0)
        return false;
    // The certificate comes first and its key after it in one PEM file, the form CFtpServer::Start
    // takes for TLS.
    Bytes both = ReadFileBytes(serverCert);
    Bytes key = ReadFileBytes(serverKey);
    both.insert(both.end(), key.begin(), key.end());
    WriteFileBytes(serverPem, both);
    return true;
}

}  // namespace lockvane::test
