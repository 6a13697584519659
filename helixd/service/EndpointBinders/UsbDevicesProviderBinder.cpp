#include "EndpointBinders/UsbDevicesProviderBinder.h"

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

UsbDevicesProviderBinder::UsbDevicesProviderBinder(
    const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager, libusb_context* context)
    : AbstractBinder(server), provider(configuration, manager, context) {
    registerEndpoint("^/api/v1/devices/?", "GET", [this](const HttpRequest_t& request) {
        HttpResponse_t reply;
        reply.status = 200;
        const auto parameters = V1::makeRequest(request.path, V1::kNoParams);
        reply.setContent(Corvanta::DataAdapters::AsJsonifiedString(
            V1::makeTransaction(parameters, provider.getUSBDevices())));
        return reply;
    });
}

} // namespace EndpointBinder
