#pragma once
// The list of the maker's attached devices, taken from the device manager on demand, and the records the
// device list is written in. Plain records; their member names and order are their JSON keys and order.

#include "HelixManager/HelixManager.h"
#include "HelixworkSupplementary/HexString.h"
#include "discovery/oLinkType.h"
#include "software-common/Utilities/LinkTypeNames.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Helixd::CorvantaDevices {

// One attached device of the maker.
struct deviceDetailsJson {
    linkType type = linkTypeInvalid;
    HexStringWithoutPrefix<uint32_t> serialNumber;
    uint32_t module = 0; // module address
    boost::optional<uint32_t> router;
    boost::optional<HexStringWithoutPrefix<uint32_t>> routerSerialNumber;
    std::string model; // model name

    friend bool operator==(const deviceDetailsJson&, const deviceDetailsJson&) = default;
};

struct CorvantaDevicesPayload {
    std::vector<deviceDetailsJson> corvantaDevices;

    friend bool operator==(const CorvantaDevicesPayload&, const CorvantaDevicesPayload&) = default;
};

// The device's link specification as a list entry; a router and its serial number only when non-zero.
deviceDetailsJson asDeviceDetailsJson(const Helixd::HelixManager::deviceDetails& details);

} // namespace Helixd::CorvantaDevices

class CorvDevicesProvider {
public:
    explicit CorvDevicesProvider(const std::shared_ptr<HelixManager>& manager);

    // Every attached device, whatever its model, in the manager's order.
    Helixd::CorvantaDevices::CorvantaDevicesPayload getCorvantaDevices();

private:
    std::shared_ptr<HelixManager> manager;
};

BOOST_FUSION_ADAPT_STRUCT(Helixd::CorvantaDevices::deviceDetailsJson, type, serialNumber, module, router,
                          routerSerialNumber, model)
BOOST_FUSION_ADAPT_STRUCT(Helixd::CorvantaDevices::CorvantaDevicesPayload, corvantaDevices)
