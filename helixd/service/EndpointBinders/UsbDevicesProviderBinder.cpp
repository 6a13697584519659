/*
 * Serves the USB device list from a poller's cached, already encoded text. The first constructor
 * makes a source of its own on the given libusb context and delegates to the second, which keeps
 * the source and registers the GET route to run in place.
 */
#include "EndpointBinders/UsbDevicesProviderBinder.h"

#include "EndpointBinders/EnvelopedReply.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;

UsbDevicesProviderBinder::UsbDevicesProviderBinder(
    const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager, libusb_context* context)
    : UsbDevicesProviderBinder(server, std::make_shared<UsbDevicesSource>(configuration, manager, context)) {}

UsbDevicesProviderBinder::UsbDevicesProviderBinder(
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    std::shared_ptr<UsbDevicesSource> source)
    : AbstractBinder(server), source(std::move(source)) {
    // Answered from the poller's last list, which a request never waits for.
    registerEndpoint(
        "^/api/v1/devices/?", "GET",
        [this](const HttpRequest_t& request) {
            // Written as this->source: the constructor parameter of the same name, already moved
            // from, would otherwise be found first.
            return envelopedEncodedReply(request, *this->source->encoded.text());
        },
        Corvanta::WebServer::HandlerDispatch::inPlace);
}

} // namespace EndpointBinder
