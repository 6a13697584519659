#pragma once
// GET /api/v1/corvantaDevicesState answers the last cached state of every supported hub (or the error of
// the last cycle) in the reply envelope; a poller reads the hubs every period. The binders of both servers
// can share one poller.

#include "CorvDevicesProvider/CorvDevicesState.h"
#include "EndpointBinders/EncodedResponse.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>

namespace EndpointBinder {

// The hub-state poller with the text of its snapshot, for the binders of every server.
using CorvDevicesStateSource = V1::PolledSource<CorvDevicesStatePoller>;

class CorvDevicesStateBinder : public Corvanta::WebServer::AbstractBinder {
public:
    // The poller's first cycle runs before the constructor returns.
    CorvDevicesStateBinder(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
                           const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                           const std::shared_ptr<HelixManager>& manager);
    // Answers from a poller that other binders may share.
    CorvDevicesStateBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                           std::shared_ptr<CorvDevicesStateSource> source);
    ~CorvDevicesStateBinder() override = default;

    // Never touches a device: the reply is built from the poller's cache.
    Corvanta::WebServer::HttpResponse_t handleGet(const Corvanta::WebServer::HttpRequest_t& request);

private:
    std::shared_ptr<CorvDevicesStateSource> source;
};

} // namespace EndpointBinder
