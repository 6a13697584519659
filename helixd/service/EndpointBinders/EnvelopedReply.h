#pragma once
// The reply of a GET endpoint that answers in the envelope: status 200, and the request (its path, no
// parameters) with the response, written as JSON.

#include "EndpointBinders/EncodedResponse.h"
#include "software-common/CorvWebServer/HttpTypes.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

namespace EndpointBinder {

template <class Response>
Corvanta::WebServer::HttpResponse_t envelopedReply(const Corvanta::WebServer::HttpRequest_t& request,
                                                   const Response& response) {
    Corvanta::WebServer::HttpResponse_t reply;
    reply.status = 200;
    reply.setContent(Corvanta::DataAdapters::AsJsonifiedString(
        V1::makeTransaction(V1::makeRequest(request.path, V1::kNoParams), response)));
    return reply;
}

// The same reply around a response already encoded (and indented) for the envelope, as a poller's
// cached text is.
inline Corvanta::WebServer::HttpResponse_t envelopedEncodedReply(const Corvanta::WebServer::HttpRequest_t& request,
                                                                 std::string_view indentedResponse) {
    Corvanta::WebServer::HttpResponse_t reply;
    reply.status = 200;
    reply.setContent(V1::AsJsonifiedEnvelope(V1::makeRequest(request.path, V1::kNoParams), indentedResponse));
    return reply;
}

} // namespace EndpointBinder
