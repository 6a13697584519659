/*
 * Creates and ends the process-wide libusb context that the USB device polls use; a failed
 * initialisation is logged and leaves the global null.
 */
#include "Startup/ServiceLibusbContext.h"

#include "software-common/Logging/LoggerRegistry.h"

#include <libusb.h>
#include <spdlog/spdlog.h>

static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("ServiceLibusbContext");

libusb_context* g_libusbContext = nullptr;

bool libusb_context_create() {
    // Cleared first and again on failure, so a failed libusb_init leaves null whatever it wrote.
    g_libusbContext = nullptr;
    const int result = libusb_init(&g_libusbContext);
    if (result != LIBUSB_SUCCESS) {
        SPDLOG_LOGGER_ERROR(logger, "Could not initialise libusb: {}", libusb_error_name(result));
        g_libusbContext = nullptr;
        return false;
    }
    return true;
}

void libusb_context_destroy() {
    if (g_libusbContext != nullptr) libusb_exit(g_libusbContext);
    g_libusbContext = nullptr;
}
