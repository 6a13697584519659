#include "EndpointBinders/CorvDevicesStateBinder.h"

#include "EndpointBinders/EnvelopedReply.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

CorvDevicesStateBinder::CorvDevicesStateBinder(
    const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager)
    : AbstractBinder(server), poller(configuration, manager) {
    registerEndpoint("^/api/v1/corvantaDevicesState/?", "GET",
                     [this](const HttpRequest_t& request) { return handleGet(request); });
}

HttpResponse_t CorvDevicesStateBinder::handleGet(const HttpRequest_t& request) {
    return envelopedReply(request, poller.getCorvDevicesStateCached());
}

} // namespace EndpointBinder
