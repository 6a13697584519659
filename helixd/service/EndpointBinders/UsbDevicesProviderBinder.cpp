#include "EndpointBinders/UsbDevicesProviderBinder.h"

#include "EndpointBinders/EnvelopedReply.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;

UsbDevicesProviderBinder::UsbDevicesProviderBinder(
    const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager, libusb_context* context)
    : AbstractBinder(server), provider(configuration, manager, context) {
    registerEndpoint("^/api/v1/devices/?", "GET", [this](const HttpRequest_t& request) {
        return envelopedReply(request, provider.getUSBDevices());
    });
}

} // namespace EndpointBinder
