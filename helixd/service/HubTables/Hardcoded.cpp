/*
 * Answers fixed per-model lookups. Each public lookup switches on the model and hands the entity
 * index to that model's function. Each of those functions tests index ranges in ascending order,
 * so an earlier test bounds the later ones.
 */
#include "HubTables/Hardcoded.h"

PortNameResult portPhysicalNameTrivial(uint8_t index) {
    // std::to_string takes the uint8_t as an int, so index 3 gives "Port 3" rather than a control
    // character.
    return std::string("Port ") + std::to_string(index);
}

PortNameResult portPhysicalNameForGoldfinch(uint8_t index) {
    // Indexes 0 to 3 are the plain ports; 4 and 5 are the two Up connectors, which
    // getPortDataRolesForGoldfinch gives the Upstream role.
    if (index <= 3) return portPhysicalNameTrivial(index);
    switch (index) {
    case 4:
        return std::string("Up 0");
    case 5:
        return std::string("Up 1");
    default:
        return oErrParam;
    }
}

PortNameResult portPhysicalNameForStarling(uint8_t index) {
    // Index 8 has its own label, "Down A", yet getPortDataRolesForStarling still counts it with
    // ports 0 to 7 as Downstream.
    if (index <= 7) return portPhysicalNameTrivial(index);
    switch (index) {
    case 8:
        return std::string("Down A");
    case 9:
        return std::string("Up 0");
    case 10:
        return std::string("Up 1");
    case 11:
        return std::string("Control");
    default:
        return oErrParam;
    }
}

PortNameResult portPhysicalNameForNuthatch(uint8_t index) {
    // Index 7, labelled "Power", is the one port whose data role is Disabled.
    if (index <= 5) return portPhysicalNameTrivial(index);
    switch (index) {
    case 6:
        return std::string("Control");
    case 7:
        return std::string("Power");
    default:
        return oErrParam;
    }
}

PortNameResult portPhysicalNameFor(ModuleType model, uint8_t index) {
    switch (model) {
    case ModuleType::Goldfinch:
        return portPhysicalNameForGoldfinch(index);
    case ModuleType::Starling:
        return portPhysicalNameForStarling(index);
    case ModuleType::Nuthatch:
        return portPhysicalNameForNuthatch(index);
    default:
        return oErrParam;
    }
}

namespace {
using Roles = std::vector<PortDataRole>;
} // namespace

PortRolesResult getPortDataRolesForGoldfinch(uint8_t index) {
    if (index <= 3) return Roles{PortDataRole::Downstream};
    // Reached only for indexes above 3, so this test admits just 4 and 5; index 6 and above give
    // oErrParam.
    if (index <= 5) return Roles{PortDataRole::Upstream};
    return oErrParam;
}

PortRolesResult getPortDataRolesForStarling(uint8_t index) {
    // Example: index 8 is Downstream, 10 is Upstream, 11 is Control and 12 gives oErrParam.
    if (index <= 8) return Roles{PortDataRole::Downstream};
    if (index <= 10) return Roles{PortDataRole::Upstream};
    if (index == 11) return Roles{PortDataRole::Control};
    return oErrParam;
}

PortRolesResult getPortDataRolesForNuthatch(uint8_t index) {
    // Each of a Nuthatch's ports 0 to 5 can take either data role, so both roles are listed rather
    // than one.
    if (index <= 5) return Roles{PortDataRole::Upstream, PortDataRole::Downstream};
    if (index == 6) return Roles{PortDataRole::Control};
    if (index == 7) return Roles{PortDataRole::Disabled};
    return oErrParam;
}

PortRolesResult getPortDataRolesFor(ModuleType model, uint8_t index) {
    switch (model) {
    case ModuleType::Goldfinch:
        return getPortDataRolesForGoldfinch(index);
    case ModuleType::Starling:
        return getPortDataRolesForStarling(index);
    case ModuleType::Nuthatch:
        return getPortDataRolesForNuthatch(index);
    default:
        return oErrParam;
    }
}
