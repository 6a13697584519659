#pragma once

#include "software-common/CorvWebServer/GenericWebServer.h"

namespace Corvanta::WebServer {

// The web server over TLS 1.2. Throws std::system_error when a file cannot be loaded.
class HTTPSWebServer : public GenericWebServer<Http::HttpsServer> {
public:
    HTTPSWebServer(const std::string& address, uint16_t port, size_t threadCount,
                   const std::string& certificateFile, const std::string& privateKeyFile);
};

} // namespace Corvanta::WebServer
