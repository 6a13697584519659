/*
 * Binds the USB-system entity of a hub module and gives it one method for each table row. The list
 * rows hold per-port values in a single U32 or a U32List. getDataRoleList and getStateList have no
 * Set, and resetEntityToFactoryDefaults is the only Call row.
 */
#pragma once
// USB-system entity of a hub: upstream selection, enumeration and the per-port lists.
// Every accessor is one UEI operation with a fixed option code, listed once in the table below and
// defined from it (EntityAccessors.h).

#include "module/EntityAccessors.h"
#include "module/EntityClass.h"

#include <cstdint>

// X(kind, width, name, option); see EntityAccessors.h.
#define HELIXWORK_USB_SYSTEM_CLASS_ACCESSORS(X)                                                              \
    X(Get, U8, getUpstream, 2)                                                                               \
    X(Set, U8, setUpstream, 2)                                                                               \
    X(Get, U32, getEnumerationDelay, 3)                                                                      \
    X(Set, U32, setEnumerationDelay, 3)                                                                      \
    X(Get, U32, getDataRoleList, 4)                                                                          \
    X(Get, U32, getEnabledList, 5)                                                                           \
    X(Set, U32, setEnabledList, 5)                                                                           \
    X(Get, U32List, getModeList, 6)                                                                          \
    X(Set, U32List, setModeList, 6)                                                                          \
    X(Get, U32List, getStateList, 7)                                                                         \
    X(Get, U8, getPowerBehavior, 8)                                                                          \
    X(Set, U8, setPowerBehavior, 8)                                                                          \
    X(Get, U32List, getPowerBehaviorConfig, 9)                                                               \
    X(Set, U32List, setPowerBehaviorConfig, 9)                                                               \
    X(Get, U8, getDataRoleBehavior, 10)                                                                      \
    X(Set, U8, setDataRoleBehavior, 10)                                                                      \
    X(Get, U32List, getDataRoleBehaviorConfig, 11)                                                           \
    X(Set, U32List, setDataRoleBehaviorConfig, 11)                                                           \
    X(Call, None, resetEntityToFactoryDefaults, 13)

namespace Corvanta::Helixwork {

class USBSystemClass : public EntityClass {
public:
    // Class code 38, sent to the base by init for every USB-system object; port entities use 37.
    static constexpr uint8_t CLASS_CODE = 38;

    USBSystemClass() = default;
    ~USBSystemClass() override = default;

    // Declaring init here hides the base init, so the class code is always CLASS_CODE. For
    // example, init(module, 0) addresses class 38, index 0.
    void init(Module* module, uint8_t index) { EntityClass::init(module, CLASS_CODE, index); }

    HELIXWORK_ENTITY_ACCESSORS(HELIXWORK_USB_SYSTEM_CLASS_ACCESSORS)
};

} // namespace Corvanta::Helixwork
