#pragma once

#include "software-common/CorvWebServer/GenericWebServer.h"

namespace Corvanta::WebServer {

// The web server over plain TCP.
class HTTPWebServer : public GenericWebServer<Http::HttpServer> {
public:
    HTTPWebServer(const std::string& address, uint16_t port, size_t threadCount);
};

} // namespace Corvanta::WebServer
