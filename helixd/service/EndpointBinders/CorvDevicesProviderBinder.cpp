#include "EndpointBinders/CorvDevicesProviderBinder.h"

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

CorvDevicesProviderBinder::CorvDevicesProviderBinder(
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager)
    : AbstractBinder(server), provider(manager) {
    registerEndpoint("^/api/v1/corvantaDevices/?", "GET",
                     [this](const HttpRequest_t& request) { return getAvailableDevices(request); });
}

HttpResponse_t CorvDevicesProviderBinder::getAvailableDevices(const HttpRequest_t& request) {
    HttpResponse_t reply;
    reply.status = 200;
    const auto parameters = V1::makeRequest(request.path, V1::kNoParams);
    reply.setContent(Corvanta::DataAdapters::AsJsonifiedString(
        V1::makeTransaction(parameters, provider.getCorvantaDevices())));
    return reply;
}

} // namespace EndpointBinder
