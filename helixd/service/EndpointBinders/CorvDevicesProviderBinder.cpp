/*
 * Serves the attached-device list: each GET asks the provider, which reads the manager on demand,
 * and wraps its payload in the reply envelope.
 */
#include "EndpointBinders/CorvDevicesProviderBinder.h"

#include "EndpointBinders/EnvelopedReply.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

CorvDevicesProviderBinder::CorvDevicesProviderBinder(
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager)
    : AbstractBinder(server), provider(manager) {
    // The handler captures this, so the binder must outlive the server's use of it.
    registerEndpoint("^/api/v1/corvantaDevices/?", "GET",
                     [this](const HttpRequest_t& request) { return getAvailableDevices(request); });
}

HttpResponse_t CorvDevicesProviderBinder::getAvailableDevices(const HttpRequest_t& request) {
    // Nothing is cached here: the list is built from the manager at each request.
    return envelopedReply(request, provider.getCorvantaDevices());
}

} // namespace EndpointBinder
