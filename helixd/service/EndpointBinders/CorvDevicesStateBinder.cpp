#include "EndpointBinders/CorvDevicesStateBinder.h"

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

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
    HttpResponse_t reply;
    reply.status = 200;
    const auto parameters = V1::makeRequest(request.path, V1::kNoParams);
    reply.setContent(Corvanta::DataAdapters::AsJsonifiedString(
        V1::makeTransaction(parameters, poller.getCorvDevicesStateCached())));
    return reply;
}

} // namespace EndpointBinder
