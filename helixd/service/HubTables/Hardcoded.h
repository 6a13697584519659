#pragma once
// Per-model knowledge of the supported hubs that the hubs do not report: the front-panel name of each port
// and the data roles each port can take. Pure functions of the model and the port's entity index; a model
// that is not one of the three hubs, or an index past the model's ports, gives oErrParam.

#include "HelixworkSupplementary/ModuleType.h"
#include "HelixworkSupplementary/PortDataRole.h"
#include "support/oErr.h"

#include <boost/variant.hpp>

#include <cstdint>
#include <string>
#include <vector>

using PortNameResult = boost::variant<oErr, std::string>;
using PortRolesResult = boost::variant<oErr, std::vector<PortDataRole>>;

// "Port <index>".
PortNameResult portPhysicalNameTrivial(uint8_t index);

PortNameResult portPhysicalNameForGoldfinch(uint8_t index);
PortNameResult portPhysicalNameForStarling(uint8_t index);
PortNameResult portPhysicalNameForNuthatch(uint8_t index);
PortNameResult portPhysicalNameFor(ModuleType model, uint8_t index);

PortRolesResult getPortDataRolesForGoldfinch(uint8_t index);
PortRolesResult getPortDataRolesForStarling(uint8_t index);
PortRolesResult getPortDataRolesForNuthatch(uint8_t index);
PortRolesResult getPortDataRolesFor(ModuleType model, uint8_t index);
