/*
 * Answers the version record from text encoded once in the constructor, since the record does not
 * change while the service runs. Each GET only copies that text into a 200 reply without envelope.
 */
#include "EndpointBinders/VersionBinder.h"

#include "software-common/DataAdapters/EncodeAdapters.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

VersionBinder::VersionBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server)
    : AbstractBinder(server),
      text(Corvanta::DataAdapters::AsJsonifiedString(
          VersionProvider(std::vector<VersionProvider::WebappVersion>{}).getVersion())) {
    registerEndpoint(
        "^/api/v1/version/?", "GET", [this](const HttpRequest_t& request) { return getVersion(request); },
        Corvanta::WebServer::HandlerDispatch::inPlace);
}

HttpResponse_t VersionBinder::getVersion(const HttpRequest_t&) {
    HttpResponse_t reply;
    reply.status = 200;
    // No envelope and no timestamp, so every reply carries the same text.
    reply.setContent(text);
    return reply;
}

} // namespace EndpointBinder
