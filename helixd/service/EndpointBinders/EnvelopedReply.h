#pragma once
// The reply of a GET endpoint that answers in the envelope: status 200, and the request (its path, no
// parameters) with the response, written as JSON.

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

} // namespace EndpointBinder
