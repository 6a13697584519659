#pragma once
// The abstract web server that endpoint binders register their routes on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "software-common/CorvWebServer/HttpTypes.h"

namespace Corvanta::WebServer {

using EndpointDelegate = std::function<HttpResponse_t(const HttpRequest_t&)>;

// Inserts the four CORS headers into headers.
void addCorsHeaders(HttpHeaders_t& headers);
// A header map holding only the four CORS headers.
HttpHeaders_t getCorsHeaders();

class CorvWebServer {
public:
    CorvWebServer();
    virtual ~CorvWebServer() = default;
    CorvWebServer(const CorvWebServer&) = delete;
    CorvWebServer& operator=(const CorvWebServer&) = delete;

    // true: listen on a server thread; false: stop and join it (any state).
    virtual void serverEnable(bool enable) = 0;
    // Waits until the server thread of the last serverEnable(true) listens or has given up: none when it
    // listens, else why it cannot. A server that cannot tell reports none.
    virtual std::optional<std::string> waitForListening() { return std::nullopt; }

    // The handler answers requests with exactly this method whose whole path matches pattern (ECMAScript;
    // a bad pattern throws std::regex_error). The same pattern and method again replaces the handler.
    virtual void addEndpoint(const std::string& pattern, const std::string& method,
                             std::function<std::string()> handler) = 0;
    virtual void addEndpoint(const std::string& pattern, const std::string& method,
                             std::function<std::string(const std::string& path)> handler) = 0;
    virtual void
    addEndpoint(const std::string& pattern, const std::string& method,
                std::function<std::string(const std::string& path, const std::string& body)> handler) = 0;
    virtual void addEndpoint(const std::string& pattern, const std::string& method,
                             EndpointDelegate handler) = 0;
    // The same, run where dispatch says; a server that runs every handler alike may ignore it.
    virtual void addEndpoint(const std::string& pattern, const std::string& method, EndpointDelegate handler,
                             HandlerDispatch /*dispatch*/) {
        addEndpoint(pattern, method, std::move(handler));
    }
    // Throws std::out_of_range for a pattern that was never added.
    virtual void removeEndpoint(const std::string& pattern, const std::string& method) = 0;
    // {"message", "registered_endpoints"} listing the routes whose pattern after its first character begins
    // with prefix, or that contain "(".
    virtual std::string getEndpoints(std::string prefix) = 0;
    virtual void _registerDefaultEndpoints() = 0;

protected:
    // Each wrapper copies the CORS set as it is when the route is added.
    EndpointDelegate asEndpointDelegate(std::function<std::string()> handler) const;
    EndpointDelegate asEndpointDelegate(std::function<std::string(const std::string&)> handler) const;
    EndpointDelegate
    asEndpointDelegate(std::function<std::string(const std::string&, const std::string&)> handler) const;
    // A header the handler set keeps the handler's value.
    EndpointDelegate asEndpointDelegate(EndpointDelegate handler) const;

    HttpHeaders_t _corsHeaders;
};

// An HTTP server on address:port served by threadCount threads. Nothing listens yet.
std::shared_ptr<CorvWebServer> createHTTPServer(const std::string& address, uint16_t port,
                                                size_t threadCount);
// The same over TLS 1.2. Throws std::system_error when the certificate or key file cannot be loaded.
std::shared_ptr<CorvWebServer> createHTTPSServer(const std::string& address, uint16_t port,
                                                 size_t threadCount, const std::string& certificateFile,
                                                 const std::string& privateKeyFile);

} // namespace Corvanta::WebServer
