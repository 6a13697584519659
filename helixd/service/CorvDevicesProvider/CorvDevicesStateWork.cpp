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

constexpr size_t kIdentityExchanges = 3; // serial number, firmware, model
constexpr size_t kDetailExchanges = 3;   // name, upstream port, its selection
constexpr size_t kPortExchanges = 6;     // name, speed, data role, enabled, voltage, current

size_t portsInTable(ModuleType model) {
    size_t ports = 0;
    for (; ports < 64; ++ports) {
        const PortNameResult name = portPhysicalNameFor(model, static_cast<uint8_t>(ports));
        if (!boost::get<std::string>(&name)) break;
    }
    return ports;
}

// A turn function that tells the turns how many exchanges are left, counting down from `left` (kept by
// the caller, who may correct it as it learns more; a retry is one exchange more than planned).
HubExchangeTurn countingDown(const HubExchangeTurn& turn, size_t& left) {
    if (!turn) return {};
    return [&turn, &left](size_t) {
        auto held = turn(left);
        if (left > 1) --left;
        return held;
    };
}

// A value read from the hub, retried once after a timeout. Each try has a turn on the hub of its own, so
// the hub's requests may go between a timeout and its retry.
auto valueReader(const std::atomic<bool>* stop, const HubExchangeTurn& turn) {
    return [stop, &turn](auto&& fn, auto&&... args) -> decltype(fn(args...)) {
        using Result = decltype(fn(args...));
        const auto inTurn = [&fn, &turn](auto&&... values) -> Result {
            const std::shared_ptr<void> held = turn ? turn(1) : nullptr;
            if (turn && !held) return Result(oErrCancel);
            return fn(values...);
        };
        return retryOnceOnTimeoutUnlessStopped(stop, inTurn, args...);
    };
}
} // namespace

size_t hubStateExchanges(ModuleType model) {
    return kIdentityExchanges + kDetailExchanges + 1 + kPortExchanges * portsInTable(model);
}

boost::variant<oErr, PortState> getCorvantaPortState(ModuleType model, PortClass& port,
                                                     const std::atomic<bool>* stop,
                                                     const HubExchangeTurn& turn) {
    CorvThrowPedantic<oErrNone, oErrUnimplemented> sink;
    PortState state;
    state.index = port.getIndex();
    const uint8_t index = state.index;
    size_t left = kPortExchanges;
    const HubExchangeTurn counted = countingDown(turn, left);
    const auto read = valueReader(stop, counted);
    try {
        // The front-panel name and the roles come from the model's tables, not from the hub.
        vTie(sink, state.physicalName) = portPhysicalNameFor(model, index);
        vTie(sink, state.customName) = read([](PortClass& p) { return getCustomNameOf(p); }, port);
        vTie(sink, state.speed) = read(getHighestCurrentDataSpeedOf, port);
        vTie(sink, state.roles) = getPortDataRolesFor(model, index);
        vTie(sink, state.currentDataRole) = read(getPortDatalRoleOf, port);
        vTie(sink, state.enabled) = read(getEnabledOf, port);
        vTie(sink, state.voltage) = read(getVbusVoltageOf, port);
        vTie(sink, state.current) = read(getVbusCurrentOf, port);
    } catch (const CorvException& e) {
        return e.code;
    }
    return state;
}

boost::variant<oErr, CorvantaDeviceState>
getCorvantaDeviceState(Module& module, const std::atomic<bool>* stop, const HubExchangeTurn& turn,
                       ModuleType expected) {
    CorvThrowPedantic<oErrNone, oErrUnimplemented> sink;
    CorvantaDeviceState state;
    SystemClass system;
    system.init(&module, 0);
    USBSystemClass usb;
    usb.init(&module, 0);
    // The exchanges left, as far as the read knows: planned by the model it is thought to be, corrected
    // once the firmware, the model and the port count are known.
    size_t left = hubStateExchanges(expected);
    const HubExchangeTurn planned = countingDown(turn, left);
    const auto read = valueReader(stop, planned);

    try {
        vTie(sink, state.serialNumber) = read(getSerialNumberOf, system);
        vTie(sink, state.firmwareVersion) = read(getFirmwareVersionOf, system);
        const bool details = firmwareReportsDetails(state.firmwareVersion);
        if (!details) left = 1;
        vTie(sink, state.model) = read(getModuleTypeOf, system);
        if (!details) return state;
        left = kDetailExchanges + 1 + kPortExchanges * portsInTable(state.model);
        vTie(sink, state.customName) = read([](SystemClass& s) { return getCustomNameOf(s); }, system);
        vTie(sink, state.upstreamPort) = read(getUpstreamPortOf, usb);
        vTie(sink, state.upstreamPortSelectionIsAutomatic) = read(getUpstreamPortSelectionIsAutomatic, usb);
    } catch (const CorvException& e) {
        if (e.code == oErrCancel) {
            SPDLOG_LOGGER_DEBUG(workLogger,
                                "Reading SN({}) given up: the service is stopping or the read is late",
                                static_cast<const std::string&>(state.serialNumber));
        } else {
            SPDLOG_LOGGER_ERROR(workLogger, "Trying to generate basic state for SN({}) failed with oErr({})",
                                static_cast<const std::string&>(state.serialNumber), e.code);
        }
        return e.code;
    }
    if (stop != nullptr && stop->load()) return oErrCancel;

    // A hub whose port count cannot be read is reported without ports.
    uint8_t portCount = 0;
    {
        const std::shared_ptr<void> held = planned ? planned(left) : nullptr;
        if (planned && !held) return oErrCancel;
        maybeAssign(portCount, getPortQuantityOf(module));
    }
    left = kPortExchanges * portCount;

    for (unsigned i = 0; i < portCount; ++i) {
        try {
            PortClass port;
            port.init(&module, static_cast<uint8_t>(i));
            PortState portState;
            vTie(sink, portState) = getCorvantaPortState(state.model, port, stop, planned);
            state.ports.push_back(std::move(portState));
        } catch (const CorvException& e) {
            if (e.code != oErrCancel)
                SPDLOG_LOGGER_ERROR(workLogger,
                                    "Trying to generate port({}) state for SN({}) failed with oErr({})", i,
                                    static_cast<const std::string&>(state.serialNumber), e.code);
            return e.code;
        }
    }
    return state;
}
