#pragma once
// GET /api/v1/devices answers the cached list of every USB device of the computer in the reply envelope;
// a poller rebuilds the list every period. The binders of both servers can share one poller.

#include "EndpointBinders/EncodedResponse.h"
#include "UsbDevicesProvider/UsbDevicesProvider.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>

struct libusb_context;
class HelixManager;

namespace EndpointBinder {

// The USB list poller with the text of its list, for the binders of every server.
using UsbDevicesSource = V1::PolledSource<UsbDevicesProvider>;

class UsbDevicesProviderBinder : public Corvanta::WebServer::AbstractBinder {
public:
    // The list is read on the service's libusb context, which must outlive the binder. The first list is
    // made before the constructor returns.
    UsbDevicesProviderBinder(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& configuration,
                             const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                             const std::shared_ptr<HelixManager>& manager, libusb_context* context);
    // Answers from a poller that other binders may share.
    UsbDevicesProviderBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                             std::shared_ptr<UsbDevicesSource> source);
    ~UsbDevicesProviderBinder() override = default;

private:
    std::shared_ptr<UsbDevicesSource> source;
};

} // namespace EndpointBinder
