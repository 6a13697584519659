/*
 * Builds, from an emulated hub's own value table, the CorvantaDeviceState a hub reader should
 * return, so tests compare the reader's result with what the hub holds. expectedState reads the
 * serial number, the packed firmware version and the model, and stops there unless the firmware is
 * 2.x with minor 10 or more; only then are the hub name, the upstream port settings and one
 * expectedPortState per port-class entry added. Port names and data roles come from the model's
 * hub tables.
 */
#pragma once
// The device state a hub reader must give for an emulated hub, taken from the emulator's own value table
// with the hub tables' front-panel names and roles and the records' unit conversions.

#include "HelixworkSupplementary/CorvantaDevicesState.h"
#include "HubTables/Hardcoded.h"
#include "HubTables/PortClass.h"
#include "hub_emulator/HubEmulator.h"
#include "support/oVersion.h"

#include <boost/variant.hpp>

#include <string>

namespace corvstate_test {

// An empty stored value means no name, so it gives boost::none rather than an empty string.
inline boost::optional<std::string> storedName(const hubemu::HubEmulator& emu, uint8_t cls, uint8_t option,
                                               uint8_t index) {
    const auto bytes = emu.value(cls, option, index)->bytes;
    if (bytes.empty()) return boost::none;
    return std::string(bytes.begin(), bytes.end());
}

inline PortState expectedPortState(const hubemu::HubEmulator& emu, ModuleType model, uint8_t i) {
    using namespace hubemu;
    PortState port;
    port.index = i;
    port.physicalName = boost::get<std::string>(portPhysicalNameFor(model, i));
    port.customName = storedName(emu, kClassPort, 27, i);
    port.speed = highestSpeedFromSpeedBitmap(static_cast<uint8_t>(emu.value(kClassPort, 32, i)->number));
    port.roles = boost::get<std::vector<PortDataRole>>(getPortDataRolesFor(model, i));
    port.currentDataRole = static_cast<PortDataRole>(emu.value(kClassPort, 31, i)->number);
    port.enabled = emu.value(kClassPort, 5, i)->number != 0;
    port.voltage = voltageFromMicrovolts(static_cast<int32_t>(emu.value(kClassPort, 1, i)->number));
    port.current = amperesFromMicroamperes(static_cast<int32_t>(emu.value(kClassPort, 2, i)->number));
    return port;
}

// Serial number, firmware and model always; the rest from firmware 2.10 up to, not including, 3.
inline CorvantaDeviceState expectedState(const hubemu::HubEmulator& emu) {
    using namespace hubemu;
    const HubProfile profile = emu.profile();
    CorvantaDeviceState state;
    state.serialNumber = emu.value(kClassSystem, 9)->number;
    const uint32_t packed = emu.value(kClassSystem, 7)->number;
    state.firmwareVersion = HelixworkSupplementary::Version(
        oVersion_ParseMajor(packed), oVersion_ParseMinor(packed), oVersion_ParsePatch(packed));
    state.model = static_cast<ModuleType>(emu.value(kClassSystem, 8)->number);
    // 2.9.7 returns here because its minor 9 is below 10, 3.0.0 because its major is not 2; 2.10.0
    // goes on to the full state.
    if (state.firmwareVersion.major != 2 || state.firmwareVersion.minor < 10) return state;
    state.customName = storedName(emu, kClassSystem, 32, 0);
    state.upstreamPort = static_cast<uint8_t>(emu.value(kClassUSBSystem, 2)->number);
    // The selection counts as automatic only when the stored number is 2; any other number gives
    // false.
    state.upstreamPortSelectionIsAutomatic = emu.value(kClassUSBSystem, 10)->number == 2;
    for (uint8_t i = 0; i < profile.classQuantity(kClassPort); ++i)
        state.ports.push_back(expectedPortState(emu, state.model, i));
    return state;
}

} // namespace corvstate_test
