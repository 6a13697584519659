#pragma once
// GET /api/v1/corvantaDevices answers the maker's attached devices, asked of the device manager at once,
// in the reply envelope.

#include "CorvDevicesProvider/CorvDevicesProvider.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>

namespace EndpointBinder {

class CorvDevicesProviderBinder : public Corvanta::WebServer::AbstractBinder {
public:
    CorvDevicesProviderBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                              const std::shared_ptr<HelixManager>& manager);
    ~CorvDevicesProviderBinder() override = default;

    Corvanta::WebServer::HttpResponse_t
    getAvailableDevices(const Corvanta::WebServer::HttpRequest_t& request);

private:
    CorvDevicesProvider provider;
};

} // namespace EndpointBinder
