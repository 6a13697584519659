#pragma once
// GET /api/v1/corvantaDevicesState answers the last cached state of every supported hub (or the error of
// the last cycle) in the reply envelope; the binder's own poller reads the hubs every period.

#include "CorvDevicesProvider/CorvDevicesState.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>

namespace EndpointBinder {

class CorvDevicesStateBinder : public Corvanta::WebServer::AbstractBinder {
public:
    // The poller's first cycle runs before the constructor returns.
    CorvDevicesStateBinder(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
                           const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                           const std::shared_ptr<HelixManager>& manager);
    ~CorvDevicesStateBinder() override = default;

    // Never touches a device: the reply is built from the poller's cache.
    Corvanta::WebServer::HttpResponse_t handleGet(const Corvanta::WebServer::HttpRequest_t& request);

private:
    CorvDevicesStatePoller poller;
};

} // namespace EndpointBinder
