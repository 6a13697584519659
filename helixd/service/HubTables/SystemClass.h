#pragma once
// Adapters over a hub's system and USB-system entity accessors and its module's class counts: each makes
// one call and gives the accessor's non-zero code unchanged, or the converted value. None retries, logs
// or throws.

#include "HelixworkSupplementary/ModuleType.h"
#include "HelixworkSupplementary/Version.h"
#include "module/Module.h"
#include "module/SystemClass.h"
#include "module/USBSystemClass.h"
#include "support/oErr.h"

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <string>

boost::variant<oErr, uint32_t> getSerialNumberOf(Corvanta::Helixwork::SystemClass& system);
boost::variant<oErr, HelixworkSupplementary::Version>
getFirmwareVersionOf(Corvanta::Helixwork::SystemClass& system);
boost::variant<oErr, ModuleType> getModuleTypeOf(Corvanta::Helixwork::SystemClass& system);
// Absent when the hub stores no name.
boost::variant<oErr, boost::optional<std::string>> getCustomNameOf(Corvanta::Helixwork::SystemClass& system);

boost::variant<oErr, uint8_t> getUpstreamPortOf(Corvanta::Helixwork::USBSystemClass& usb);
// True when the hub picks its upstream connector itself (data role behaviour 2).
boost::variant<oErr, bool> getUpstreamPortSelectionIsAutomatic(Corvanta::Helixwork::USBSystemClass& usb);

boost::variant<oErr, uint8_t> getClassQuantityOf(Corvanta::Helixwork::Module& module, uint8_t classCode);
// Number of hub ports (entities of the port class).
boost::variant<oErr, uint8_t> getPortQuantityOf(Corvanta::Helixwork::Module& module);
