/*
 * Builds the plain TCP server by giving GenericWebServer a fresh Http::HttpServer with no TLS
 * context, and offers a factory that returns it as a CorvWebServer.
 */
#include "software-common/CorvWebServer/HTTPWebServer.h"

namespace Corvanta::WebServer {

HTTPWebServer::HTTPWebServer(const std::string& address, uint16_t port, size_t threadCount)
    : GenericWebServer(std::make_shared<Http::HttpServer>(), address, port, threadCount) {}

std::shared_ptr<CorvWebServer> createHTTPServer(const std::string& address, uint16_t port,
                                                size_t threadCount) {
    return std::make_shared<HTTPWebServer>(address, port, threadCount);
}

} // namespace Corvanta::WebServer
