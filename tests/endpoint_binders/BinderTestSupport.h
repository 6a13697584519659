#pragma once
// A web server on a free loopback port for binder tests, one-request HTTP exchanges with it, and the
// reply envelope's timestamp taken out so bodies can be compared as whole texts.

#include "TestConnection.h"
#include "software-common/CorvWebServer/CorvWebServer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bindertest {

// An HTTP server on 127.0.0.1 that is not listening yet; binders register on it before start().
class LoopbackServer {
public:
    explicit LoopbackServer(size_t threads = 2);
    ~LoopbackServer();

    // Listens; false when the server does not accept connections within 5 s.
    bool start();
    void stop();

    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server() const { return server_; }
    uint16_t port() const { return port_; }

    // One request on a new connection; nullopt when no reply arrives.
    std::optional<WebServerTest::RawResponse> request(const std::string& method, const std::string& target,
                                                      const std::string& body = "") const;
    std::optional<WebServerTest::RawResponse> get(const std::string& target) const {
        return request("GET", target);
    }

private:
    uint16_t port_ = 0;
    std::shared_ptr<Corvanta::WebServer::CorvWebServer> server_;
    bool started_ = false;
};

// The body with the value of its first "timestamp" member replaced by "<timestamp>"; nullopt when there is
// none or it is not of the form 2024-05-01T07:03:09.045Z.
std::optional<std::string> withoutTimestamp(const std::string& body);

// True when the reply carries the four CORS headers with the framework's values, once each.
bool hasCorsHeaders(const WebServerTest::RawResponse& reply);

} // namespace bindertest
