#include "software-common/CorvWebServer/AbstractBinder.h"

namespace Corvanta::WebServer {

AbstractBinder::AbstractBinder(const std::shared_ptr<CorvWebServer>& server) : server(server) {}

// noexcept: a route that cannot be removed ends the process rather than leaving a handler behind.
AbstractBinder::~AbstractBinder() {
    if (server) {
        for (auto it = registered.begin(); it != registered.end();) {
            server->removeEndpoint(it->pathRegex(), it->httpMethod());
            it = registered.erase(it);
        }
    }
    server.reset();
}

void AbstractBinder::registerEndpoint(const std::string& pattern, const std::string& method,
                                      EndpointDelegate handler) {
    if (!server) return;
    registered.emplace(pattern, method);
    server->addEndpoint(pattern, method, std::move(handler));
}

} // namespace Corvanta::WebServer
