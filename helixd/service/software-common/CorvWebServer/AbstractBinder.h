#pragma once
// Base of every endpoint binder: registers routes while it is built and removes them when it goes.

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "software-common/CorvWebServer/CorvWebServer.h"

namespace Corvanta::WebServer {

class AbstractBinder {
public:
    // A route as the pair (pattern, method), ordered by pattern, then method.
    class RegisteredEndpoint : public std::pair<std::string, std::string> {
    public:
        using std::pair<std::string, std::string>::pair;
        const std::string& pathRegex() const { return first; }
        const std::string& httpMethod() const { return second; }
    };

    explicit AbstractBinder(const std::shared_ptr<CorvWebServer>& server);
    virtual ~AbstractBinder();
    AbstractBinder(const AbstractBinder&) = delete;
    AbstractBinder& operator=(const AbstractBinder&) = delete;

protected:
    // Does nothing without a server. When the server refuses the route (std::regex_error for a bad pattern),
    // the exception passes on and nothing is recorded, so the destructor removes only routes that exist.
    void registerEndpoint(const std::string& pattern, const std::string& method, EndpointDelegate handler,
                          HandlerDispatch dispatch = HandlerDispatch::onWorker);

    std::shared_ptr<CorvWebServer> server;
    std::set<RegisteredEndpoint> registered;
};

} // namespace Corvanta::WebServer
