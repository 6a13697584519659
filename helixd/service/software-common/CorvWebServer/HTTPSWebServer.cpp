/*
 * Builds the TLS server by giving GenericWebServer an Http::HttpsServer that loads the PEM
 * certificate chain and private key as it is constructed, and offers a factory that returns it as
 * a CorvWebServer.
 */
#include "software-common/CorvWebServer/HTTPSWebServer.h"

namespace Corvanta::WebServer {

HTTPSWebServer::HTTPSWebServer(const std::string& address, uint16_t port, size_t threadCount,
                               const std::string& certificateFile, const std::string& privateKeyFile)
    : GenericWebServer(std::make_shared<Http::HttpsServer>(certificateFile, privateKeyFile), address, port,
                       threadCount) {}

std::shared_ptr<CorvWebServer> createHTTPSServer(const std::string& address, uint16_t port,
                                                 size_t threadCount, const std::string& certificateFile,
                                                 const std::string& privateKeyFile) {
    // The certificate and key load here, so a file that cannot be loaded throws std::system_error
    // from this call, before any start.
    return std::make_shared<HTTPSWebServer>(address, port, threadCount, certificateFile, privateKeyFile);
}

} // namespace Corvanta::WebServer
