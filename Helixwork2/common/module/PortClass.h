/*
 * Binds a Port entity to one module and entity index, and gives it one method for each row of the
 * table, which is expanded by handing it a macro X. A row's kind says whether the method reads a
 * value (Get), writes one (Set) or triggers an action that carries no value (Call, width None).
 * Its width gives the form of the value, such as S32 for readings like getVbusCurrent or Bytes for
 * the name. A Get and a Set that share an option touch the same value: getCurrentLimit and
 * setCurrentLimit both use option 22. init forwards to EntityClass::init with CLASS_CODE.
 */
#pragma once
// Port entity (a hub connector): power, data lines, limits, name and roles.
// Every accessor is one UEI operation with a fixed option code, listed once in the table below and
// defined from it (EntityAccessors.h).

#include "module/EntityAccessors.h"
#include "module/EntityClass.h"

#include <cstdint>

// X(kind, width, name, option); see EntityAccessors.h.
#define HELIXWORK_PORT_CLASS_ACCESSORS(X)                                                                    \
    X(Get, S32, getVbusVoltage, 1)                                                                           \
    X(Get, S32, getVbusCurrent, 2)                                                                           \
    X(Get, S32, getVconnVoltage, 3)                                                                          \
    X(Get, S32, getVconnCurrent, 4)                                                                          \
    X(Get, U8, getEnabled, 5)                                                                                \
    X(Set, U8, setEnabled, 5)                                                                                \
    X(Get, U8, getPowerEnabled, 6)                                                                           \
    X(Set, U8, setPowerEnabled, 6)                                                                           \
    X(Get, U8, getDataEnabled, 7)                                                                            \
    X(Set, U8, setDataEnabled, 7)                                                                            \
    X(Get, U8, getDataHSEnabled, 8)                                                                          \
    X(Set, U8, setDataHSEnabled, 8)                                                                          \
    X(Get, U8, getDataHS1Enabled, 9)                                                                         \
    X(Set, U8, setDataHS1Enabled, 9)                                                                         \
    X(Get, U8, getDataHS2Enabled, 10)                                                                        \
    X(Set, U8, setDataHS2Enabled, 10)                                                                        \
    X(Get, U8, getDataSSEnabled, 11)                                                                         \
    X(Set, U8, setDataSSEnabled, 11)                                                                         \
    X(Get, U8, getDataSS1Enabled, 12)                                                                        \
    X(Set, U8, setDataSS1Enabled, 12)                                                                        \
    X(Get, U8, getDataSS2Enabled, 13)                                                                        \
    X(Set, U8, setDataSS2Enabled, 13)                                                                        \
    X(Get, U8, getCCEnabled, 14)                                                                             \
    X(Set, U8, setCCEnabled, 14)                                                                             \
    X(Get, U8, getCC1Enabled, 15)                                                                            \
    X(Set, U8, setCC1Enabled, 15)                                                                            \
    X(Get, U8, getCC2Enabled, 16)                                                                            \
    X(Set, U8, setCC2Enabled, 16)                                                                            \
    X(Get, U8, getVconnEnabled, 17)                                                                          \
    X(Set, U8, setVconnEnabled, 17)                                                                          \
    X(Get, U8, getVconn1Enabled, 18)                                                                         \
    X(Set, U8, setVconn1Enabled, 18)                                                                         \
    X(Get, U8, getVconn2Enabled, 19)                                                                         \
    X(Set, U8, setVconn2Enabled, 19)                                                                         \
    X(Get, U32, getState, 20)                                                                                \
    X(Get, U32, getErrors, 21)                                                                               \
    X(Get, U32, getCurrentLimit, 22)                                                                         \
    X(Set, U32, setCurrentLimit, 22)                                                                         \
    X(Get, U8, getCurrentLimitMode, 23)                                                                      \
    X(Set, U8, setCurrentLimitMode, 23)                                                                      \
    X(Get, U32, getPowerLimit, 24)                                                                           \
    X(Set, U32, setPowerLimit, 24)                                                                           \
    X(Get, U8, getPowerLimitMode, 25)                                                                        \
    X(Set, U8, setPowerLimitMode, 25)                                                                        \
    X(Get, U32, getAvailablePower, 26)                                                                       \
    X(Get, Bytes, getName, 27)                                                                               \
    X(Set, Bytes, setName, 27)                                                                               \
    X(Get, U8, getPowerMode, 30)                                                                             \
    X(Set, U8, setPowerMode, 30)                                                                             \
    X(Get, U8, getDataRole, 31)                                                                              \
    X(Get, U8, getDataSpeed, 32)                                                                             \
    X(Get, U32, getMode, 33)                                                                                 \
    X(Set, U32, setMode, 33)                                                                                 \
    X(Get, U32, getVoltageSetpoint, 34)                                                                      \
    X(Set, U32, setVoltageSetpoint, 34)                                                                      \
    X(Get, S32, getAllocatedPower, 35)                                                                       \
    X(Get, U8, getDataHSRoutingBehavior, 36)                                                                 \
    X(Set, U8, setDataHSRoutingBehavior, 36)                                                                 \
    X(Get, U8, getDataSSRoutingBehavior, 37)                                                                 \
    X(Set, U8, setDataSSRoutingBehavior, 37)                                                                 \
    X(Get, S32, getVbusAccumulatedPower, 38)                                                                 \
    X(Call, None, resetVbusAccumulatedPower, 39)                                                             \
    X(Get, S32, getVconnAccumulatedPower, 40)                                                                \
    X(Call, None, resetVconnAccumulatedPower, 41)                                                            \
    X(Get, U8, getHSBoost, 42)                                                                               \
    X(Set, U8, setHSBoost, 42)                                                                               \
    X(Call, None, resetEntityToFactoryDefaults, 44)

namespace Corvanta::Helixwork {

// PortClass holds no fields of its own. The module, class code and index are given to the
// EntityClass base, and every accessor is a member generated from the table. A new port operation
// needs only a new table row. Its option number must not already stand for a different value,
// because reusing a number makes two methods address the same device value.
class PortClass : public EntityClass {
public:
    // This is the class code that init passes to the base for every port, so it is the only class
    // code a PortClass bound through this init carries. The caller's index then picks which port
    // of the module the accessors address.
    static constexpr uint8_t CLASS_CODE = 37;

    // Construction does no binding and no I/O. The module, class code and index are supplied
    // through init.
    PortClass() = default;
    ~PortClass() override = default;

    // Declaring init here hides EntityClass::init for calls made through a PortClass. The
    // three-argument form with a caller-chosen class code is therefore not reachable by that name,
    // and CLASS_CODE is always used. Example: port.init(module, 2) binds class 37, index 2 of that
    // module.
    void init(Module* module, uint8_t index) { EntityClass::init(module, CLASS_CODE, index); }

    // Expands the Port table with the declaring macro, one method per row, so adding, renaming or
    // removing a row changes the public interface with no other edit in this header. Each
    // generated method reaches the device through the option number of its row, so editing a
    // number retargets the method without any other sign. Changing getVbusVoltage's 1 to 3 would
    // make it read what getVconnVoltage reads.
    HELIXWORK_ENTITY_ACCESSORS(HELIXWORK_PORT_CLASS_ACCESSORS)
};

} // namespace Corvanta::Helixwork
