#include "EndpointBinders/RedirectBinder.h"

#include <regex>

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

RedirectBinder::RedirectBinder(std::shared_ptr<Corvanta::WebServer::CorvWebServer> server,
                               std::string pattern, std::string location)
    : AbstractBinder(server), location(std::move(location)) {
    // A pattern the server refuses would leave a route recorded that never existed; its removal when this
    // binder is unwound would then end the process. Compile it first.
    std::regex(pattern, std::regex::ECMAScript);
    registerEndpoint(
        pattern, "GET",
        [this](const HttpRequest_t&) {
            HttpResponse_t reply;
            reply.status = 301;
            reply.headers.emplace("Location", this->location);
            return reply;
        },
        Corvanta::WebServer::HandlerDispatch::inPlace);
}

} // namespace EndpointBinder
