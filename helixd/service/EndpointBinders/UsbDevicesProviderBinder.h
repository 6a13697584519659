#pragma once
// GET /api/v1/devices answers the cached list of every USB device of the computer in the reply envelope;
// the binder's own poller rebuilds the list every period.

#include "UsbDevicesProvider/UsbDevicesProvider.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>

struct libusb_context;
class HelixManager;

namespace EndpointBinder {

class UsbDevicesProviderBinder : public Corvanta::WebServer::AbstractBinder {
public:
    // The list is read on the service's libusb context, which must outlive the binder. The first list is
    // made before the constructor returns.
    UsbDevicesProviderBinder(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
                             const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                             const std::shared_ptr<HelixManager>& manager, libusb_context* context);
    ~UsbDevicesProviderBinder() override = default;

private:
    UsbDevicesProvider provider;
};

} // namespace EndpointBinder
