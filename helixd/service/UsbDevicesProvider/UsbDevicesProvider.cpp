/*
 * Builds the USB device list for the endpoint. The poller calls getUSBDevicesUncached every
 * period, and getUSBDevices hands back the poller's last stored result. Each poll runs
 * GetAllDevices on the shared context and the provider's own device cache.
 */
#include "UsbDevicesProvider/UsbDevicesProvider.h"

#include "UsbDevicesProvider/UsbTree.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Utilities/CorvThrow.h"

#include <fmt/std.h>
#include <spdlog/spdlog.h>

#include <exception>

static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("UsbDevicesProvider");

// The poller's lambda reads context and cache through this, so those members must already be built
// before the poller is; the declaration order ensures that.
UsbDevicesProvider::UsbDevicesProvider(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config,
                                       const std::shared_ptr<HelixManager>& manager, libusb_context* context)
    : manager(manager), context(context),
      poller(
          std::chrono::milliseconds(config->pollingRates.devices),
          [this]() -> Result { return getUSBDevicesUncached(); }, defaultExceptionHandler) {
    SPDLOG_LOGGER_DEBUG(logger, "Started USB Devices Provider poller on thread {}", poller.get_id());
}

UsbDevicesProvider::Result UsbDevicesProvider::getUSBDevices() {
    return poller.value.get();
}

Helixd::UsbDevices UsbDevicesProvider::getUSBDevicesUncached() {
    try {
        // The cache is passed to every poll, so devices already read are not queried again.
        return Helixd::UsbDevices{Helixd::GetAllDevices(context, &cache)};
    } catch (const CorvException& e) {
        // A result code carries no text of its own: its name says what went wrong.
        SPDLOG_LOGGER_ERROR(logger, "Returning empty array because of exception: {}", e.code);
        // Any failure gives an empty list rather than the Error alternative of Result, so readers
        // see no devices instead of an error.
        return Helixd::UsbDevices{};
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger, "Returning empty array because of exception: {}", e.what());
        return Helixd::UsbDevices{};
    }
}
