/*
 * Registers, when the binder is built, the one handler that answers CORS pre-flight requests for
 * every path of the server.
 */
#include "EndpointBinders/CorsPermissionsBinder.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

CorsPermissionsBinder::CorsPermissionsBinder(
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server)
    : AbstractBinder(server) {
    registerEndpoint(
        "^(.*)$", "OPTIONS",
        [](const HttpRequest_t&) {
            HttpResponse_t reply;
            reply.status = 200;
            // The request is not read: every pre-flight gets the same shared CORS header set.
            reply.headers = Corvanta::WebServer::getCorsHeaders();
            return reply;
        },
        Corvanta::WebServer::HandlerDispatch::inPlace);
}

} // namespace EndpointBinder
