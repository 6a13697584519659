/*
 * Builds the servers the tests use, plain or HTTPS, on 127.0.0.1. Over HTTPS every server in a
 * process shares one generated key and certificate, written to a directory named by process id.
 * layerConfig reaches into the concrete server type to give a test its Http::Config.
 */
#include "TestServers.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "software-common/CorvWebServer/CertificateGen.h"
#include "software-common/CorvWebServer/GenericWebServer.h"

namespace WebServerTest {

using namespace Corvanta::WebServer;
namespace fs = std::filesystem;

// The process id in the path keeps concurrent test processes apart.
Credentials::Credentials()
    : dir(fs::temp_directory_path() / ("web_server_test_" + std::to_string(::getpid()))),
      key(dir / "server.key"), certificate(dir / "server.crt") {
    EVP_PKEY* pkey = generateKey();
    X509* x509 = generateX509(pkey);
    if (writeCertificateToDisk(pkey, x509, key, certificate) != oErrNone) throw std::runtime_error("no pair");
    X509_free(x509);
    EVP_PKEY_free(pkey);
}

Credentials::~Credentials() {
    fs::remove_all(dir);
}

const Credentials& credentials() {
    // Made on first use, once per process; its destructor deletes the directory at exit.
    static const Credentials instance;
    return instance;
}

std::shared_ptr<CorvWebServer> makeServer(bool tls, uint16_t port, size_t threads) {
    if (!tls) return createHTTPServer("127.0.0.1", port, threads);
    return createHTTPSServer("127.0.0.1", port, threads, credentials().certificate.string(),
                             credentials().key.string());
}

Http::Config& layerConfig(CorvWebServer& server) {
    if (auto* plain = dynamic_cast<GenericWebServer<Http::HttpServer>*>(&server))
        return plain->getServer()->config;
    // A server of neither type makes this reference cast throw std::bad_cast.
    return dynamic_cast<GenericWebServer<Http::HttpsServer>&>(server).getServer()->config;
}

} // namespace WebServerTest
