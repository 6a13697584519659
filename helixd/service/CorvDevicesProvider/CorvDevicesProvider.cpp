#include "CorvDevicesProvider/CorvDevicesProvider.h"

#include "support/oDefs.h"

#include <limits>

namespace Helixd::CorvantaDevices {

namespace {

// Model numbers travel as 32 bits but the link library names 8-bit numbers: a larger one must not alias
// a known model through truncation.
std::string modelNameOf(uint32_t model) {
    if (model > std::numeric_limits<uint8_t>::max()) return "Unknown";
    return oDefs_GetModelName(static_cast<uint8_t>(model));
}

} // namespace

deviceDetailsJson asDeviceDetailsJson(const Helixd::HelixManager::deviceDetails& details) {
    const linkSpec& spec = details.spec;
    deviceDetailsJson json;
    json.type = spec.type;
    json.serialNumber = spec.serialNumber;
    json.module = spec.module;
    if (spec.router != 0) json.router = spec.router;
    if (spec.routerSerialNumber != 0)
        json.routerSerialNumber = HexStringWithoutPrefix<uint32_t>(spec.routerSerialNumber);
    json.model = modelNameOf(spec.model);
    return json;
}

} // namespace Helixd::CorvantaDevices

CorvDevicesProvider::CorvDevicesProvider(const std::shared_ptr<HelixManager>& manager) : manager(manager) {}

Helixd::CorvantaDevices::CorvantaDevicesPayload CorvDevicesProvider::getCorvantaDevices() {
    Helixd::CorvantaDevices::CorvantaDevicesPayload payload;
    for (const auto& details : manager->getAvailableDevices())
        payload.corvantaDevices.push_back(Helixd::CorvantaDevices::asDeviceDetailsJson(details));
    return payload;
}
