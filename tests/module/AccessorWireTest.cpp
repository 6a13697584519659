// Every accessor of the System, Port, USB-system and Store classes against the request it puts on the
// wire. The expected table below is written from the device protocol, independently of the classes'
// own tables, so a wrong option code, direction or width in a class shows up as a mismatch.

#include "ModuleTestSupport.h"
#include "module/Module.h"
#include "module/PortClass.h"
#include "module/StoreClass.h"
#include "module/SystemClass.h"
#include "module/USBSystemClass.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace Corvanta::Helixwork;
using namespace moduletest;

namespace {

// What a request carries after [command, option byte, specifier byte]: the test's canned arguments are
// 0x5A for 8-bit sets, 0x01020304 for 32-bit sets, "AB" for byte arrays, {0x11223344, 0x55667788} for
// 32-bit lists and subindex 3 for store slots.
enum Wire { Get, Set8, SetFlag, Set32, SetBytes, SetList, Call, GetSub, SetSub };

using enum AccessorWidth;

// One protocol row: the accessor's name, its option code, the request shape it sends, and the
// width of its value.
struct Expected {
    const char* name;
    uint8_t option;
    Wire wire;
    AccessorWidth width; // of the value the accessor takes or gives
};

// The class table stores only direction and kind, and keeps width apart. So Set8, SetFlag, Set32,
// SetBytes and SetList all fall to Set, while Get, GetSub, SetSub and Call map one to one.
AccessorKind kindOf(Wire wire) {
    switch (wire) {
    case Get:
        return AccessorKind::Get;
    case GetSub:
        return AccessorKind::GetSub;
    case SetSub:
        return AccessorKind::SetSub;
    case Call:
        return AccessorKind::Call;
    default:
        return AccessorKind::Set;
    }
}

// Builds the expected request as command byte, option byte and specifier byte, followed by the
// canned payload. For example, setEnabled on port index 1 gives {37, 5|0x80 = 0x85, 1|0x20 = 0x21,
// 0x5A}.
std::vector<uint8_t> expectedData(uint8_t command, uint8_t index, const Expected& e) {
    // Only Get and GetSub count as gets, so a Call takes the 0x80 bit just like a set.
    const bool get = e.wire == Get || e.wire == GetSub;
    std::vector<uint8_t> d{command, static_cast<uint8_t>(e.option | (get ? 0x40 : 0x80)),
                           static_cast<uint8_t>(index | 0x20)};
    auto add = [&](std::initializer_list<uint8_t> bytes) { d.insert(d.end(), bytes); };
    switch (e.wire) {
    case Set8:
        add({0x5A});
        break;
    // The invoker passes 0x5A to a Flag8 setter, yet the wire must carry 0x01, so the class has to
    // turn any nonzero value into 1.
    case SetFlag:
        add({0x01});
        break;
    // The 32-bit set value goes on the wire most significant byte first.
    case Set32:
        add({0x01, 0x02, 0x03, 0x04});
        break;
    // The invoker passes only 'A' and 'B'; the trailing 0x00 must be added by the class.
    case SetBytes:
        add({'A', 'B', 0x00});
        break;
    // List elements go least significant byte first, the opposite order to Set32, and are followed
    // by a 0x00 byte.
    case SetList:
        add({0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x00});
        break;
    // A subindexed get carries only the subindex, which is 3 in every invoker.
    case GetSub:
        add({3});
        break;
    // Subindex first, then the 8-bit value.
    case SetSub:
        add({3, 0x5A});
        break;
    // Get and Call send only the three header bytes.
    default:
        break;
    }
    return d;
}

// Port rows. Options 28, 29 and 43 have no row, and the class table must contain exactly these
// rows, which is checked by count and by name.
const std::vector<Expected> kPort = {
    {"getVbusVoltage", 1, Get, S32},
    {"getVbusCurrent", 2, Get, S32},
    {"getVconnVoltage", 3, Get, S32},
    {"getVconnCurrent", 4, Get, S32},
    {"getEnabled", 5, Get, U8},
    {"setEnabled", 5, Set8, U8},
    {"getPowerEnabled", 6, Get, U8},
    {"setPowerEnabled", 6, Set8, U8},
    {"getDataEnabled", 7, Get, U8},
    {"setDataEnabled", 7, Set8, U8},
    {"getDataHSEnabled", 8, Get, U8},
    {"setDataHSEnabled", 8, Set8, U8},
    {"getDataHS1Enabled", 9, Get, U8},
    {"setDataHS1Enabled", 9, Set8, U8},
    {"getDataHS2Enabled", 10, Get, U8},
    {"setDataHS2Enabled", 10, Set8, U8},
    {"getDataSSEnabled", 11, Get, U8},
    {"setDataSSEnabled", 11, Set8, U8},
    {"getDataSS1Enabled", 12, Get, U8},
    {"setDataSS1Enabled", 12, Set8, U8},
    {"getDataSS2Enabled", 13, Get, U8},
    {"setDataSS2Enabled", 13, Set8, U8},
    {"getCCEnabled", 14, Get, U8},
    {"setCCEnabled", 14, Set8, U8},
    {"getCC1Enabled", 15, Get, U8},
    {"setCC1Enabled", 15, Set8, U8},
    {"getCC2Enabled", 16, Get, U8},
    {"setCC2Enabled", 16, Set8, U8},
    {"getVconnEnabled", 17, Get, U8},
    {"setVconnEnabled", 17, Set8, U8},
    {"getVconn1Enabled", 18, Get, U8},
    {"setVconn1Enabled", 18, Set8, U8},
    {"getVconn2Enabled", 19, Get, U8},
    {"setVconn2Enabled", 19, Set8, U8},
    {"getState", 20, Get, U32},
    {"getErrors", 21, Get, U32},
    {"getCurrentLimit", 22, Get, U32},
    {"setCurrentLimit", 22, Set32, U32},
    {"getCurrentLimitMode", 23, Get, U8},
    {"setCurrentLimitMode", 23, Set8, U8},
    {"getPowerLimit", 24, Get, U32},
    {"setPowerLimit", 24, Set32, U32},
    {"getPowerLimitMode", 25, Get, U8},
    {"setPowerLimitMode", 25, Set8, U8},
    {"getAvailablePower", 26, Get, U32},
    {"getName", 27, Get, Bytes},
    {"setName", 27, SetBytes, Bytes},
    {"getPowerMode", 30, Get, U8},
    {"setPowerMode", 30, Set8, U8},
    {"getDataRole", 31, Get, U8},
    {"getDataSpeed", 32, Get, U8},
    {"getMode", 33, Get, U32},
    {"setMode", 33, Set32, U32},
    {"getVoltageSetpoint", 34, Get, U32},
    {"setVoltageSetpoint", 34, Set32, U32},
    {"getAllocatedPower", 35, Get, S32},
    {"getDataHSRoutingBehavior", 36, Get, U8},
    {"setDataHSRoutingBehavior", 36, Set8, U8},
    {"getDataSSRoutingBehavior", 37, Get, U8},
    {"setDataSSRoutingBehavior", 37, Set8, U8},
    {"getVbusAccumulatedPower", 38, Get, S32},
    {"resetVbusAccumulatedPower", 39, Call, None},
    {"getVconnAccumulatedPower", 40, Get, S32},
    {"resetVconnAccumulatedPower", 41, Call, None},
    {"getHSBoost", 42, Get, U8},
    {"setHSBoost", 42, Set8, U8},
    {"resetEntityToFactoryDefaults", 44, Call, None},
};

// System rows, including four rows on option 31 that differ only in width and kind.
const std::vector<Expected> kSystem = {
    {"getModule", 1, Get, U8},
    {"getRouter", 2, Get, U8},
    {"setRouter", 2, Set8, U8},
    {"getHBInterval", 3, Get, U8},
    {"setHBInterval", 3, Set8, U8},
    {"getLED", 4, Get, Flag8},
    {"setLED", 4, SetFlag, Flag8},
    {"getBootSlot", 6, Get, U8},
    {"setBootSlot", 6, Set8, U8},
    {"getVersion", 7, Get, U32},
    {"getModel", 8, Get, U8},
    {"getSerialNumber", 9, Get, U32},
    {"save", 10, Call, None},
    {"reset", 11, Call, None},
    {"getInputVoltage", 12, Get, U32},
    {"getModuleHardwareOffset", 13, Get, U8},
    {"getModuleBaseAddress", 14, Get, U8},
    {"getModuleSoftwareOffset", 15, Get, U8},
    {"setModuleSoftwareOffset", 15, Set8, U8},
    {"getRouterAddressSetting", 16, Get, U8},
    {"routeToMe", 20, Set8, U8},
    {"getInputCurrent", 21, Get, U32},
    {"getUptime", 22, Get, U32},
    {"getMaximumTemperature", 23, Get, S32},
    {"logEvents", 24, Call, None},
    {"getUnregulatedVoltage", 25, Get, S32},
    {"getUnregulatedCurrent", 26, Get, S32},
    {"getTemperature", 27, Get, S32},
    {"getMinimumTemperature", 28, Get, S32},
    {"getInputPowerSource", 29, Get, U8},
    // Option 31 twice: an 8-bit behaviour and a 32-bit list configuration.
    {"getInputPowerBehavior", 31, Get, U8},
    {"setInputPowerBehavior", 31, Set8, U8},
    {"getInputPowerBehaviorConfig", 31, Get, U32List},
    {"setInputPowerBehaviorConfig", 31, SetList, U32List},
    {"getName", 32, Get, Bytes},
    {"setName", 32, SetBytes, Bytes},
    {"getPowerLimit", 33, Get, U32},
    {"getPowerLimitMax", 34, Get, U32},
    {"setPowerLimitMax", 34, Set32, U32},
    {"getPowerLimitState", 35, Get, U32},
    {"resetEntityToFactoryDefaults", 36, Call, None},
    {"resetDeviceToFactoryDefaults", 37, Call, None},
    {"getLinkInterface", 38, Get, U8},
    {"setLinkInterface", 38, Set8, U8},
    {"getHardwareVersion", 40, Get, U32},
    {"getErrors", 41, Get, U32},
};

// USB-system rows; lists of 32-bit values use U32List, and single 32-bit masks use U32.
const std::vector<Expected> kUSBSystem = {
    {"getUpstream", 2, Get, U8},
    {"setUpstream", 2, Set8, U8},
    {"getEnumerationDelay", 3, Get, U32},
    {"setEnumerationDelay", 3, Set32, U32},
    {"getDataRoleList", 4, Get, U32},
    {"getEnabledList", 5, Get, U32},
    {"setEnabledList", 5, Set32, U32},
    {"getModeList", 6, Get, U32List},
    {"setModeList", 6, SetList, U32List},
    {"getStateList", 7, Get, U32List},
    {"getPowerBehavior", 8, Get, U8},
    {"setPowerBehavior", 8, Set8, U8},
    {"getPowerBehaviorConfig", 9, Get, U32List},
    {"setPowerBehaviorConfig", 9, SetList, U32List},
    {"getDataRoleBehavior", 10, Get, U8},
    {"setDataRoleBehavior", 10, Set8, U8},
    {"getDataRoleBehaviorConfig", 11, Get, U32List},
    {"setDataRoleBehaviorConfig", 11, SetList, U32List},
    {"resetEntityToFactoryDefaults", 13, Call, None},
};

// Store rows. slotEnable and slotDisable are plain 8-bit sets sending 0x5A, and the two subindexed
// accessors use slot 3.
const std::vector<Expected> kStore = {
    {"slotEnable", 1, Set8, U8},      {"slotDisable", 2, Set8, U8},     {"getSlotState", 3, GetSub, U8},
    {"getSlotLocked", 7, GetSub, U8}, {"setSlotLocked", 7, SetSub, U8},
};

// One call of each accessor with the canned arguments, made from the class's own accessor table.
#define INVOKE_Get_U8(C, name)                                                                               \
    [](C& e) {                                                                                               \
        uint8_t v = 0;                                                                                       \
        return e.name(&v);                                                                                   \
    }
// A Flag8 getter reads into a uint8_t the same way a U8 getter does, and its request looks the
// same on the wire.
#define INVOKE_Get_Flag8(C, name) INVOKE_Get_U8(C, name)
#define INVOKE_Get_U32(C, name)                                                                              \
    [](C& e) {                                                                                               \
        uint32_t v = 0;                                                                                      \
        return e.name(&v);                                                                                   \
    }
#define INVOKE_Get_S32(C, name)                                                                              \
    [](C& e) {                                                                                               \
        int32_t v = 0;                                                                                       \
        return e.name(&v);                                                                                   \
    }
// A byte-array getter gets a 64-byte buffer, its size, and a place to store the count it returns.
#define INVOKE_Get_Bytes(C, name)                                                                            \
    [](C& e) {                                                                                               \
        uint8_t b[64];                                                                                       \
        uint64_t n = 0;                                                                                      \
        return e.name(b, sizeof b, &n);                                                                      \
    }
// The capacity passed here counts elements (4), not bytes.
#define INVOKE_Get_U32List(C, name)                                                                          \
    [](C& e) {                                                                                               \
        uint32_t b[4];                                                                                       \
        uint64_t n = 0;                                                                                      \
        return e.name(b, 4, &n);                                                                             \
    }
// 0x5A is the canned 8-bit value that expectedData puts after the header.
#define INVOKE_Set_U8(C, name) [](C& e) { return e.name(0x5A); }
#define INVOKE_Set_Flag8(C, name) INVOKE_Set_U8(C, name)
// 0x01020304 has distinct bytes, so any byte-order mistake shows up in the comparison.
#define INVOKE_Set_U32(C, name) [](C& e) { return e.name(0x01020304u); }
// No terminator is passed, so the 0x00 expectedData looks for must come from the class.
#define INVOKE_Set_Bytes(C, name)                                                                            \
    [](C& e) {                                                                                               \
        const uint8_t ab[] = {'A', 'B'};                                                                     \
        return e.name(ab, 2);                                                                                \
    }
// Two values with distinct bytes make the element order and byte order visible on the wire.
#define INVOKE_Set_U32List(C, name)                                                                          \
    [](C& e) {                                                                                               \
        const uint32_t list[] = {0x11223344u, 0x55667788u};                                                  \
        return e.name(list, 2);                                                                              \
    }
#define INVOKE_Call_None(C, name) [](C& e) { return e.name(); }
// Subindex 3 matches the byte that expectedData adds for GetSub.
#define INVOKE_GetSub_U8(C, name)                                                                            \
    [](C& e) {                                                                                               \
        uint8_t v = 0;                                                                                       \
        return e.name(3, &v);                                                                                \
    }
#define INVOKE_SetSub_U8(C, name) [](C& e) { return e.name(3, 0x5A); }
// Pastes kind and width into a macro name, so a table row whose pair has no INVOKE_ macro fails to
// compile. #name becomes the map key.
#define INVOKER(C, kind, width, name) {#name, INVOKE_##kind##_##width(C, name)},

// Maps an accessor name to a call of that accessor on an entity, returning the oErr the call gave
// back.
template <class C> using Invokers = std::map<std::string, std::function<oErr(C&)>>;

// Adapters for each class's accessor list macro. The option argument is dropped here because
// options are checked through C::accessors().
#define PORT_X(kind, width, name, option) INVOKER(PortClass, kind, width, name)
#define SYSTEM_X(kind, width, name, option) INVOKER(SystemClass, kind, width, name)
#define USB_X(kind, width, name, option) INVOKER(USBSystemClass, kind, width, name)
#define STORE_X(kind, width, name, option) INVOKER(StoreClass, kind, width, name)
// Option 31 of the System class has two getters of different widths; both names stay distinct.
const Invokers<PortClass> kPortInvokers = {HELIXWORK_PORT_CLASS_ACCESSORS(PORT_X)};
// The keys are the class's own names, so a protocol row with no class accessor is reported as
// missing. A duplicate key would be dropped silently by the map, which is why duplicates are
// caught from the accessor table instead.
const Invokers<SystemClass> kSystemInvokers = {HELIXWORK_SYSTEM_CLASS_ACCESSORS(SYSTEM_X)};
const Invokers<USBSystemClass> kUSBInvokers = {HELIXWORK_USB_SYSTEM_CLASS_ACCESSORS(USB_X)};
const Invokers<StoreClass> kStoreInvokers = {HELIXWORK_STORE_CLASS_ACCESSORS(STORE_X)};

// Each test gets a new emulated hub over TCP and a module connected to it.
class AccessorWireTest : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp stops the test before any accessor is called.
    void SetUp() override {
        ASSERT_TRUE(hub.start());
        ASSERT_EQ(module.connectFromSpec(hub.spec()), oErrNone);
    }

    // The data of every UEI packet the hub received from `mark` on.
    std::vector<std::vector<uint8_t>> sentSince(size_t mark) {
        std::vector<std::vector<uint8_t>> out;
        // received() returns every packet so far; only packets addressed to this module count.
        const auto all = hub.emulator.received();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].address == module.getModuleAddress()) out.push_back(all[i].data);
        return out;
    }

    // Runs two passes: first it compares the class's accessor table with the protocol list, then
    // it calls each accessor and compares the packet it sends.
    template <class C>
    void check(const char* cls, uint8_t classCode, C& entity, const Invokers<C>& invokers,
               const std::vector<Expected>& expected) {
        // The class's table row by row: option, direction and width. Gets of every width look alike on
        // the wire, so their width is only seen here (and the signature the row generates follows it).
        std::map<std::string, AccessorInfo> rows;
        for (const AccessorInfo& info : C::accessors())
            EXPECT_TRUE(rows.emplace(info.name, info).second) << cls << "::" << info.name << " twice";
        // With no duplicates, an equal count plus every expected name being found means the table
        // and the list hold the same names.
        EXPECT_EQ(rows.size(), expected.size()) << cls << ": accessor table and protocol list differ";
        for (const Expected& e : expected) {
            const auto row = rows.find(e.name);
            if (row == rows.end()) {
                ADD_FAILURE() << cls << "::" << e.name << " is not in the accessor table";
                continue;
            }
            EXPECT_EQ(row->second.option, e.option) << cls << "::" << e.name;
            // The enums are cast to int so gtest prints numbers in its failure messages.
            EXPECT_EQ(int(row->second.kind), int(kindOf(e.wire))) << cls << "::" << e.name;
            EXPECT_EQ(int(row->second.width), int(e.width)) << cls << "::" << e.name;
        }

        for (const Expected& e : expected) {
            auto it = invokers.find(e.name);
            if (it == invokers.end()) {
                ADD_FAILURE() << cls << "::" << e.name << " missing";
                continue;
            }
            // The mark is taken before the call, so only the packets this call caused are counted.
            const size_t mark = hub.emulator.received().size();
            const oErr result = it->second(entity);
            // Every request is answered (a value, an acknowledgement or a device refusal).
            EXPECT_NE(result, oErrTimeout) << cls << "::" << e.name;
            const auto sent = sentSince(mark);
            // An ASSERT here leaves check, skipping the remaining accessors of this class; the
            // later check calls in the test still run.
            ASSERT_EQ(sent.size(), 1u) << cls << "::" << e.name;
            // The specifier comes from getIndex, so it must match the index the entity was given
            // in init.
            EXPECT_EQ(sent[0], expectedData(classCode, entity.getIndex(), e)) << cls << "::" << e.name;
        }
    }

    TcpHub hub{hubemu::HubProfile::goldfinch()};
    // Module is declared after hub, so it is constructed after the hub and destroyed before it.
    Module module{2, true, hubemu::kModelGoldfinch};
};

// The class codes 37, 3, 38 and 77 become the command byte. With indexes 1, 0, 0 and 1, the
// specifier bytes are 0x21, 0x20, 0x20 and 0x21.
TEST_F(AccessorWireTest, EveryAccessorSendsItsRequest) {
    PortClass port;
    port.init(&module, 1);
    check("PortClass", 37, port, kPortInvokers, kPort);
    SystemClass system;
    system.init(&module, 0);
    check("SystemClass", 3, system, kSystemInvokers, kSystem);
    USBSystemClass usb;
    usb.init(&module, 0);
    check("USBSystemClass", 38, usb, kUSBInvokers, kUSBSystem);
    StoreClass store;
    store.init(&module, 1);
    check("StoreClass", 77, store, kStoreInvokers, kStore);
}

} // namespace
