/*
 * Builds the CORS header set and the adapters that turn plain string handlers into
 * EndpointDelegates. Each adapter captures a copy of _corsHeaders, so a later change to that
 * member does not reach routes already added.
 */
#include "software-common/CorvWebServer/CorvWebServer.h"

#include <utility>

namespace Corvanta::WebServer {

void addCorsHeaders(HttpHeaders_t& headers) {
    headers.emplace("Access-Control-Allow-Origin", "*");
    headers.emplace("Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS");
    headers.emplace("Access-Control-Allow-Headers", "X-PINGOTHER, Content-Type");
    headers.emplace("Access-Control-Max-Age", "86400");
}

HttpHeaders_t getCorsHeaders() {
    HttpHeaders_t headers;
    addCorsHeaders(headers);
    return headers;
}

CorvWebServer::CorvWebServer() : _corsHeaders(getCorsHeaders()) {}

namespace {

HttpResponse_t textReply(const std::string& text, const HttpHeaders_t& cors) {
    HttpResponse_t reply;
    reply.setContent(text);
    // The reply's headers are exactly the CORS set, and its status is left as a fresh
    // HttpResponse_t has it.
    reply.headers = cors;
    return reply;
}

std::string bodyText(const HttpRequest_t& request) {
    // Copies the request content byte for byte, so a body without a terminating zero, or with
    // embedded zero bytes, comes through whole.
    return std::string(request.content.begin(), request.content.end());
}

} // namespace

EndpointDelegate CorvWebServer::asEndpointDelegate(std::function<std::string()> handler) const {
    return [handler = std::move(handler), cors = _corsHeaders](const HttpRequest_t&) {
        return textReply(handler(), cors);
    };
}

EndpointDelegate
CorvWebServer::asEndpointDelegate(std::function<std::string(const std::string&)> handler) const {
    return [handler = std::move(handler), cors = _corsHeaders](const HttpRequest_t& request) {
        return textReply(handler(request.path), cors);
    };
}

EndpointDelegate CorvWebServer::asEndpointDelegate(
    std::function<std::string(const std::string&, const std::string&)> handler) const {
    return [handler = std::move(handler), cors = _corsHeaders](const HttpRequest_t& request) {
        return textReply(handler(request.path, bodyText(request)), cors);
    };
}

EndpointDelegate CorvWebServer::asEndpointDelegate(EndpointDelegate handler) const {
    return [handler = std::move(handler), cors = _corsHeaders](const HttpRequest_t& request) {
        auto reply = handler(request);
        // Only the CORS headers whose name the reply lacks are added. For example, a handler that
        // sets its own Access-Control-Allow-Origin keeps it, and the other three still appear.
        Corvanta::Containers::merge_in_place(reply.headers, cors);
        return reply;
    };
}

} // namespace Corvanta::WebServer
