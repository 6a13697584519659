#include "CorvDevicesProvider/CorvDevicesStateWork.h"

#include "HubTables/Hardcoded.h"
#include "HubTables/PortClass.h"
#include "HubTables/SystemClass.h"
#include "module/SystemClass.h"
#include "module/USBSystemClass.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Utilities/CorvThrow.h"
#include "software-common/Utilities/OErrNames.h"

#include <spdlog/spdlog.h>

#include <string>

using Corvanta::Helixwork::Module;
using Corvanta::Helixwork::PortClass;
using Corvanta::Helixwork::SystemClass;
using Corvanta::Helixwork::USBSystemClass;

static std::shared_ptr<spdlog::logger> workLogger =
    Corvanta::Logging::createLogger("CorvDevicesStateWork");

namespace CorvDevicesStateWorkDetail {

void logFirstTimeoutStrike(std::chrono::milliseconds sinceStart) {
    SPDLOG_LOGGER_WARN(workLogger, "First timeout strike @ {} ms", sinceStart.count());
}

void logSecondTimeoutStrike(std::chrono::milliseconds sinceStart) {
    SPDLOG_LOGGER_ERROR(workLogger, "Second timeout strike @ {} ms!!", sinceStart.count());
}

} // namespace CorvDevicesStateWorkDetail

namespace {

// Name, upstream port and port states are read from hubs of firmware 2.10 up to, not including, 3.
bool firmwareReportsDetails(const HelixworkSupplementary::Version& firmware) {
    return firmware.major == 2 && firmware.minor >= 10;
}

} // namespace

boost::variant<oErr, PortState> getCorvantaPortState(ModuleType model, PortClass& port) {
    CorvThrowPedantic<oErrNone, oErrUnimplemented> sink;
    PortState state;
    state.index = port.getIndex();
    const uint8_t index = state.index;
    try {
        vTie(sink, state.physicalName) = retryOnceOnTimeout(portPhysicalNameFor, model, index);
        vTie(sink, state.customName) =
            retryOnceOnTimeout([](PortClass& p) { return getCustomNameOf(p); }, port);
        vTie(sink, state.speed) = retryOnceOnTimeout(getHighestCurrentDataSpeedOf, port);
        vTie(sink, state.roles) = retryOnceOnTimeout(getPortDataRolesFor, model, index);
        vTie(sink, state.currentDataRole) = retryOnceOnTimeout(getPortDatalRoleOf, port);
        vTie(sink, state.enabled) = retryOnceOnTimeout(getEnabledOf, port);
        vTie(sink, state.voltage) = retryOnceOnTimeout(getVbusVoltageOf, port);
        vTie(sink, state.current) = retryOnceOnTimeout(getVbusCurrentOf, port);
    } catch (const CorvException& e) {
        return e.code;
    }
    return state;
}

boost::variant<oErr, CorvantaDeviceState> getCorvantaDeviceState(Module& module) {
    CorvThrowPedantic<oErrNone, oErrUnimplemented> sink;
    CorvantaDeviceState state;
    SystemClass system;
    system.init(&module, 0);
    USBSystemClass usb;
    usb.init(&module, 0);

    try {
        vTie(sink, state.serialNumber) = retryOnceOnTimeout(getSerialNumberOf, system);
        vTie(sink, state.firmwareVersion) = retryOnceOnTimeout(getFirmwareVersionOf, system);
        vTie(sink, state.model) = retryOnceOnTimeout(getModuleTypeOf, system);
        if (!firmwareReportsDetails(state.firmwareVersion)) return state;
        vTie(sink, state.customName) =
            retryOnceOnTimeout([](SystemClass& s) { return getCustomNameOf(s); }, system);
        vTie(sink, state.upstreamPort) = retryOnceOnTimeout(getUpstreamPortOf, usb);
        vTie(sink, state.upstreamPortSelectionIsAutomatic) =
            retryOnceOnTimeout(getUpstreamPortSelectionIsAutomatic, usb);
    } catch (const CorvException& e) {
        SPDLOG_LOGGER_ERROR(workLogger, "Trying to generate basic state for SN({}) failed with oErr({})",
                            static_cast<const std::string&>(state.serialNumber), e.code);
        return e.code;
    }

    // A hub whose port count cannot be read is reported without ports.
    uint8_t portCount = 0;
    maybeAssign(portCount, getPortQuantityOf(module));

    for (unsigned i = 0; i < portCount; ++i) {
        try {
            PortClass port;
            port.init(&module, static_cast<uint8_t>(i));
            PortState portState;
            vTie(sink, portState) = getCorvantaPortState(state.model, port);
            state.ports.push_back(std::move(portState));
        } catch (const CorvException& e) {
            SPDLOG_LOGGER_ERROR(workLogger,
                                "Trying to generate port({}) state for SN({}) failed with oErr({})", i,
                                static_cast<const std::string&>(state.serialNumber), e.code);
            return e.code;
        }
    }
    return state;
}
