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
                                      EndpointDelegate handler, HandlerDispatch dispatch) {
    if (!server) return;
    // Recorded only once the server holds it: the destructor removes what is recorded, and removing a route
    // the server refused (a bad pattern) would throw and end the process while this binder is unwound.
    server->addEndpoint(pattern, method, std::move(handler), dispatch);
    registered.emplace(pattern, method);
}

} // namespace Corvanta::WebServer
