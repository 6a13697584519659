#include "EndpointBinders/UsbDevicesProviderBinder.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

UsbDevicesProviderBinder::UsbDevicesProviderBinder(
    const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager, libusb_context* context)
    : UsbDevicesProviderBinder(server, std::make_shared<UsbDevicesSource>(configuration, manager, context)) {}

UsbDevicesProviderBinder::UsbDevicesProviderBinder(
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server, std::shared_ptr<UsbDevicesSource> source)
    : AbstractBinder(server), source(std::move(source)) {
    registerEndpoint("^/api/v1/devices/?", "GET", [this](const HttpRequest_t& request) {
        HttpResponse_t reply;
        reply.status = 200;
        // The list is encoded once per poll; only the envelope is this request's own.
        const auto response = this->source->encoded.text();
        reply.setContent(V1::AsJsonifiedEnvelope(V1::makeRequest(request.path, V1::kNoParams), *response));
        return reply;
    });
}

} // namespace EndpointBinder
