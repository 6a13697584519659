/*
 * Serves the hub-state endpoint from a poller's cached, already encoded text. The first
 * constructor builds a source of its own and delegates to the second, which keeps the shared
 * source and registers the GET route to run in place. Each request then only writes a fresh
 * envelope around that text.
 */
#include "EndpointBinders/CorvDevicesStateBinder.h"

#include "EndpointBinders/EnvelopedReply.h"

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

// The source made here is held by this binder alone; to share one poller, build the source outside
// and use the other constructor.
CorvDevicesStateBinder::CorvDevicesStateBinder(
    const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager)
    : CorvDevicesStateBinder(server, std::make_shared<CorvDevicesStateSource>(configuration, manager)) {}

CorvDevicesStateBinder::CorvDevicesStateBinder(
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    std::shared_ptr<CorvDevicesStateSource> source)
    : AbstractBinder(server), source(std::move(source)) {
    // Answered from the poller's last state, which a request never waits for.
    registerEndpoint(
        "^/api/v1/corvantaDevicesState/?", "GET",
        [this](const HttpRequest_t& request) { return handleGet(request); },
        Corvanta::WebServer::HandlerDispatch::inPlace);
}

HttpResponse_t CorvDevicesStateBinder::handleGet(const HttpRequest_t& request) {
    // text() encodes again only when the poller has published since the last call. The temporary
    // pointer keeps that text alive until the reply is built, even if a newer result replaces it
    // meanwhile.
    return envelopedEncodedReply(request, *source->encoded.text());
}

} // namespace EndpointBinder
