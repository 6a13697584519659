/*
 * Binds the System entity of a module and gives it one method for each table row, in the same row
 * form as the other entity classes: kind, width, name and option. Many rows report fixed facts or
 * readings and have no Set, like getVersion, getSerialNumber or getUptime. Rows such as getRouter
 * and setRouter share option 2 to read and write one setting. Call rows (save, reset, logEvents
 * and the two factory resets) carry no value and start an action on the device. Widths beyond
 * plain integers appear here: Flag8 for the LED and U32List for the input power behaviour
 * configuration.
 */
#pragma once
// System entity of a module: identity, firmware, power input, name and device-wide actions.
// Every accessor is one UEI operation with a fixed option code, listed once in the table below and
// defined from it (EntityAccessors.h).

#include "module/EntityAccessors.h"
#include "module/EntityClass.h"

#include <cstdint>

// Option 31 serves two accessors of different widths: the 8-bit input power behaviour and its
// 32-bit list configuration. Both are kept as devices define them.

// X(kind, width, name, option); see EntityAccessors.h.
#define HELIXWORK_SYSTEM_CLASS_ACCESSORS(X)                                                                  \
    X(Get, U8, getModule, 1)                                                                                 \
    X(Get, U8, getRouter, 2)                                                                                 \
    X(Set, U8, setRouter, 2)                                                                                 \
    X(Get, U8, getHBInterval, 3)                                                                             \
    X(Set, U8, setHBInterval, 3)                                                                             \
    X(Get, Flag8, getLED, 4)                                                                                 \
    X(Set, Flag8, setLED, 4)                                                                                 \
    X(Get, U8, getBootSlot, 6)                                                                               \
    X(Set, U8, setBootSlot, 6)                                                                               \
    X(Get, U32, getVersion, 7)                                                                               \
    X(Get, U8, getModel, 8)                                                                                  \
    X(Get, U32, getSerialNumber, 9)                                                                          \
    X(Call, None, save, 10)                                                                                  \
    X(Call, None, reset, 11)                                                                                 \
    X(Get, U32, getInputVoltage, 12)                                                                         \
    X(Get, U8, getModuleHardwareOffset, 13)                                                                  \
    X(Get, U8, getModuleBaseAddress, 14)                                                                     \
    X(Get, U8, getModuleSoftwareOffset, 15)                                                                  \
    X(Set, U8, setModuleSoftwareOffset, 15)                                                                  \
    X(Get, U8, getRouterAddressSetting, 16)                                                                  \
    X(Set, U8, routeToMe, 20)                                                                                \
    X(Get, U32, getInputCurrent, 21)                                                                         \
    X(Get, U32, getUptime, 22)                                                                               \
    X(Get, S32, getMaximumTemperature, 23)                                                                   \
    X(Call, None, logEvents, 24)                                                                             \
    X(Get, S32, getUnregulatedVoltage, 25)                                                                   \
    X(Get, S32, getUnregulatedCurrent, 26)                                                                   \
    X(Get, S32, getTemperature, 27)                                                                          \
    X(Get, S32, getMinimumTemperature, 28)                                                                   \
    X(Get, U8, getInputPowerSource, 29)                                                                      \
    X(Get, U8, getInputPowerBehavior, 31)                                                                    \
    X(Set, U8, setInputPowerBehavior, 31)                                                                    \
    X(Get, U32List, getInputPowerBehaviorConfig, 31)                                                         \
    X(Set, U32List, setInputPowerBehaviorConfig, 31)                                                         \
    X(Get, Bytes, getName, 32)                                                                               \
    X(Set, Bytes, setName, 32)                                                                               \
    X(Get, U32, getPowerLimit, 33)                                                                           \
    X(Get, U32, getPowerLimitMax, 34)                                                                        \
    X(Set, U32, setPowerLimitMax, 34)                                                                        \
    X(Get, U32, getPowerLimitState, 35)                                                                      \
    X(Call, None, resetEntityToFactoryDefaults, 36)                                                          \
    X(Call, None, resetDeviceToFactoryDefaults, 37)                                                          \
    X(Get, U8, getLinkInterface, 38)                                                                         \
    X(Set, U8, setLinkInterface, 38)                                                                         \
    X(Get, U32, getHardwareVersion, 40)                                                                      \
    X(Get, U32, getErrors, 41)

namespace Corvanta::Helixwork {

// SystemClass has no fields of its own. Like the other entity classes, it gives the module, class
// code and index to the EntityClass base and takes every accessor from the table, so behaviour
// changes belong in the table rows.
class SystemClass : public EntityClass {
public:
    // Class code 3, fixed for every SystemClass bound through init. Accessors such as getModule
    // and getModel address the entity named by this code and the index given to init.
    static constexpr uint8_t CLASS_CODE = 3;

    // Construction does no binding and no I/O; the entity is addressed only after init.
    SystemClass() = default;
    ~SystemClass() override = default;

    // Declaring init here hides the base's three-argument init for calls through a SystemClass, so
    // the class code cannot be chosen by the caller. For example, system.init(module, 0) addresses
    // class 3, index 0 of that module.
    void init(Module* module, uint8_t index) { EntityClass::init(module, CLASS_CODE, index); }

    // Declares one method for each table row. The two rows sharing option 31 differ in width:
    // getInputPowerBehavior returns an 8-bit value, while getInputPowerBehaviorConfig returns a
    // 32-bit list from the same option. Keep both names distinct when editing, since the option
    // alone does not tell them apart.
    HELIXWORK_ENTITY_ACCESSORS(HELIXWORK_SYSTEM_CLASS_ACCESSORS)
};

} // namespace Corvanta::Helixwork
