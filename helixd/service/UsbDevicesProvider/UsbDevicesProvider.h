#pragma once
// The list of every USB device of the computer, rebuilt by a poller of its own every period so that the
// USB device endpoint answers from the cache and never waits for USB I/O.

#include "UsbDevicesProvider/UsbDeviceRecords.h"
#include "oUSBTree/UsbDeviceCache.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/Threading/PollerThreadSafe.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include <boost/variant.hpp>

#include <memory>
#include <thread>

struct libusb_context;
class HelixManager;

class UsbDevicesProvider {
public:
    using Result = boost::variant<EndpointBinder::V1::Error, Helixd::UsbDevices>;

    // Lists the devices once on the calling thread, then every pollingRates.devices ms. Each poll makes
    // its own USB tree on the context, which must outlive the provider.
    UsbDevicesProvider(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config,
                       const std::shared_ptr<HelixManager>& manager, libusb_context* context);
    UsbDevicesProvider(const UsbDevicesProvider&) = delete;
    UsbDevicesProvider& operator=(const UsbDevicesProvider&) = delete;

    // The last published list; no USB I/O.
    Result getUSBDevices();
    // The same list where it is kept, with the version that tells when a poll published a new one.
    const GetterSetterThreadSafe<Result>& cachedResult() const { return poller.value; }

    // One poll: the list as it is now, or an empty list (logged) when it cannot be built.
    Helixd::UsbDevices getUSBDevicesUncached();

    // The service is stopping: no poll begins any more; does not wait (the destructor joins).
    void stopPolling() { poller.requestStop(); }

    std::thread::id pollerThreadId() const { return poller.get_id(); }

private:
    std::shared_ptr<HelixManager> manager; // kept for the endpoint's owner; the list does not use it
    libusb_context* context;
    // What the polls read of each device; a device is read again only once it is plugged in anew.
    UsbDeviceCache cache;
    // Last: its first poll runs while it is built.
    PollerThreadSafe<Result> poller;
};
