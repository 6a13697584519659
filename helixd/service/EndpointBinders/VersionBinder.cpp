#include "EndpointBinders/VersionBinder.h"

#include "software-common/DataAdapters/EncodeAdapters.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

VersionBinder::VersionBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server)
    : AbstractBinder(server),
      provider(std::make_unique<VersionProvider>(std::vector<VersionProvider::WebappVersion>{})),
      // Fixed when the service is built: encoded once.
      text(Corvanta::DataAdapters::AsJsonifiedString(provider->getVersion())) {
    registerEndpoint(
        "^/api/v1/version/?", "GET", [this](const HttpRequest_t& request) { return getVersion(request); },
        Corvanta::WebServer::HandlerDispatch::inPlace);
}

HttpResponse_t VersionBinder::getVersion(const HttpRequest_t&) {
    HttpResponse_t reply;
    reply.status = 200;
    reply.setContent(text);
    return reply;
}

} // namespace EndpointBinder
