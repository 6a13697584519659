#pragma once
// The device-state snapshot of the supported hubs: the whole snapshot, one hub, one hub port, and the
// VBUS readings. Plain records; their member names and order are their JSON keys and key order.

#include "HelixworkSupplementary/HexString.h"
#include "HelixworkSupplementary/ModuleType.h"
#include "HelixworkSupplementary/PortDataRole.h"
#include "HelixworkSupplementary/Version.h"
#include "software-common/Utilities/PortSpeed.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct Voltage {
    double value = 0.0; // volts
    std::string units = "volts";
    int32_t rawValue = 0; // microvolts

    friend bool operator==(const Voltage&, const Voltage&) = default;
};

struct Amperes {
    double value = 0.0; // amperes
    std::string units = "amperes";
    int32_t rawValue = 0; // microamperes

    friend bool operator==(const Amperes&, const Amperes&) = default;
};

struct PortState {
    uint8_t index = 0;                       // the port's entity index on the hub
    std::string physicalName;                // front-panel name
    boost::optional<std::string> customName; // name stored on the hub
    boost::optional<PORT_SPEED> speed;       // highest current data speed
    std::vector<PortDataRole> roles;         // roles the port can take
    PortDataRole currentDataRole = PortDataRole::Disabled;
    boost::optional<bool> enabled;
    boost::optional<Voltage> voltage; // VBUS
    boost::optional<Amperes> current; // VBUS

    friend bool operator==(const PortState&, const PortState&) = default;
};

struct CorvantaDeviceState {
    HexStringWithPrefix<uint32_t> serialNumber;
    HelixworkSupplementary::Version firmwareVersion;
    ModuleType model = static_cast<ModuleType>(0);
    boost::optional<std::string> customName;
    uint8_t upstreamPort = 0;
    bool upstreamPortSelectionIsAutomatic = false;
    std::vector<PortState> ports;

    friend bool operator==(const CorvantaDeviceState&, const CorvantaDeviceState&) = default;
};

struct CorvantaDevicesState {
    std::string timestamp; // UTC time of the snapshot
    uint32_t sequence = 0; // the poller's cycle number
    HelixworkSupplementary::Version helixworkVersion;
    std::vector<CorvantaDeviceState> corvantaDevices;

    friend bool operator==(const CorvantaDevicesState&, const CorvantaDevicesState&) = default;
};

BOOST_FUSION_ADAPT_STRUCT(Voltage, value, units, rawValue)
BOOST_FUSION_ADAPT_STRUCT(Amperes, value, units, rawValue)
BOOST_FUSION_ADAPT_STRUCT(PortState, index, physicalName, customName, speed, roles, currentDataRole, enabled,
                          voltage, current)
BOOST_FUSION_ADAPT_STRUCT(CorvantaDeviceState, serialNumber, firmwareVersion, model, customName, upstreamPort,
                          upstreamPortSelectionIsAutomatic, ports)
BOOST_FUSION_ADAPT_STRUCT(CorvantaDevicesState, timestamp, sequence, helixworkVersion, corvantaDevices)
