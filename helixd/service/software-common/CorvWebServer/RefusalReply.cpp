#include "software-common/CorvWebServer/RefusalReply.h"

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

namespace Corvanta::WebServer {

namespace {

EndpointBinder::V1::Error refusalError(Http::ServerError why) {
    using Http::ServerError;
    switch (why) {
    case ServerError::noWorker:
        return {oErrResource, "The server could not start a thread for this request. Try again later."};
    case ServerError::outOfDescriptors:
        return {oErrResource, "The server has run out of file descriptors. Try again later."};
    case ServerError::tooManyConnections:
        return {oErrBusy, "The server has too many open connections. Try again later."};
    case ServerError::queueFull:
    default:
        return {oErrBusy, "The server is busy: too many requests are waiting. Try again later."};
    }
}

} // namespace

Http::Response refusalReply(Http::ServerError why, const HttpHeaders_t& corsHeaders) {
    Http::Response reply;
    reply.status = 503;
    reply.headers.assign(corsHeaders.begin(), corsHeaders.end());
    reply.headers.emplace_back("Retry-After", "1");
    const std::string body = Corvanta::DataAdapters::AsJsonifiedString(refusalError(why));
    reply.body.assign(body.begin(), body.end());
    return reply;
}

} // namespace Corvanta::WebServer
