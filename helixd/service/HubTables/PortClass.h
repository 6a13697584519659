#pragma once
// Adapters over a hub port's entity accessors: each makes one call and gives the accessor's non-zero code
// unchanged, or the value converted into the device-state records' types and units. None retries, logs
// or throws.

#include "HelixworkSupplementary/CorvantaDevicesState.h"
#include "HelixworkSupplementary/PortDataRole.h"
#include "module/PortClass.h"
#include "software-common/Utilities/PortSpeed.h"
#include "support/oErr.h"

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <string>

// The highest data speed in a port's speed bitmap: bit 6 marks USB 2 (bits 0 to 2 low, full and high
// speed, the highest set bit deciding), bit 7 marks USB 3 (5 Gbps, bit 4 for 10 Gbps) and wins over bit 6.
PORT_SPEED highestSpeedFromSpeedBitmap(uint8_t bitmap);

Voltage voltageFromMicrovolts(int32_t raw);
Amperes amperesFromMicroamperes(int32_t raw);

boost::variant<oErr, PORT_SPEED> getHighestCurrentDataSpeedOf(Corvanta::Helixwork::PortClass& port);
// Absent when the hub stores no name.
boost::variant<oErr, boost::optional<std::string>> getCustomNameOf(Corvanta::Helixwork::PortClass& port);
boost::variant<oErr, PortDataRole> getPortDatalRoleOf(Corvanta::Helixwork::PortClass& port);
boost::variant<oErr, bool> getEnabledOf(Corvanta::Helixwork::PortClass& port);
boost::variant<oErr, Voltage> getVbusVoltageOf(Corvanta::Helixwork::PortClass& port);
boost::variant<oErr, Amperes> getVbusCurrentOf(Corvanta::Helixwork::PortClass& port);
