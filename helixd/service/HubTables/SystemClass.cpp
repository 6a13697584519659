/*
 * Wraps system, USB-system and module accessors. Each one passes a zero-initialised local to one
 * accessor and returns the accessor's code when it is not oErrNone. Otherwise it returns the
 * value, decoded where needed: the packed version is split into a Version, the model byte is cast
 * to ModuleType and the data-role behaviour becomes a bool.
 */
#include "HubTables/SystemClass.h"

#include "HubTables/EntityName.h"
#include "module/PortClass.h"
#include "support/oVersion.h"

using Corvanta::Helixwork::Module;
using Corvanta::Helixwork::SystemClass;
using Corvanta::Helixwork::USBSystemClass;

boost::variant<oErr, uint32_t> getSerialNumberOf(SystemClass& system) {
    uint32_t serial = 0;
    if (const oErr e = system.getSerialNumber(&serial); e != oErrNone) return e;
    return serial;
}

boost::variant<oErr, HelixworkSupplementary::Version> getFirmwareVersionOf(SystemClass& system) {
    uint32_t packed = 0;
    if (const oErr e = system.getVersion(&packed); e != oErrNone) return e;
    // The packed word is split by the three oVersion_Parse helpers into major, minor and patch, in
    // that order, for the Version constructor.
    return HelixworkSupplementary::Version(oVersion_ParseMajor(packed), oVersion_ParseMinor(packed),
                                           oVersion_ParsePatch(packed));
}

boost::variant<oErr, ModuleType> getModuleTypeOf(SystemClass& system) {
    uint8_t model = 0;
    if (const oErr e = system.getModel(&model); e != oErrNone) return e;
    // The byte is cast unchecked; a model other than the three hubs still converts, and the
    // Hardcoded lookups then answer it with oErrParam.
    return static_cast<ModuleType>(model);
}

boost::variant<oErr, boost::optional<std::string>> getCustomNameOf(SystemClass& system) {
    return HubTablesDetail::customNameOfEntity(system);
}

boost::variant<oErr, uint8_t> getUpstreamPortOf(USBSystemClass& usb) {
    uint8_t upstream = 0;
    if (const oErr e = usb.getUpstream(&upstream); e != oErrNone) return e;
    return upstream;
}

boost::variant<oErr, bool> getUpstreamPortSelectionIsAutomatic(USBSystemClass& usb) {
    uint8_t behavior = 0;
    if (const oErr e = usb.getDataRoleBehavior(&behavior); e != oErrNone) return e;
    // Only behaviour 2 counts as automatic; 0, 1 and every other value give false.
    return behavior == 2;
}

boost::variant<oErr, uint8_t> getClassQuantityOf(Module& module, uint8_t classCode) {
    uint8_t count = 0;
    if (const oErr e = module.classQuantity(classCode, &count); e != oErrNone) return e;
    return count;
}

boost::variant<oErr, uint8_t> getPortQuantityOf(Module& module) {
    // The port count comes from the generic class query, with the port class's own code as the
    // class.
    return getClassQuantityOf(module, Corvanta::Helixwork::PortClass::CLASS_CODE);
}
