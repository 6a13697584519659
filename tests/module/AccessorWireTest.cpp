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

struct Expected {
    const char* name;
    uint8_t option;
    Wire wire;
};

std::vector<uint8_t> expectedData(uint8_t command, uint8_t index, const Expected& e) {
    const bool get = e.wire == Get || e.wire == GetSub;
    std::vector<uint8_t> d{command, static_cast<uint8_t>(e.option | (get ? 0x40 : 0x80)),
                           static_cast<uint8_t>(index | 0x20)};
    auto add = [&](std::initializer_list<uint8_t> bytes) { d.insert(d.end(), bytes); };
    switch (e.wire) {
    case Set8:
        add({0x5A});
        break;
    case SetFlag:
        add({0x01});
        break;
    case Set32:
        add({0x01, 0x02, 0x03, 0x04});
        break;
    case SetBytes:
        add({'A', 'B', 0x00});
        break;
    case SetList:
        add({0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x00});
        break;
    case GetSub:
        add({3});
        break;
    case SetSub:
        add({3, 0x5A});
        break;
    default:
        break;
    }
    return d;
}

const std::vector<Expected> kPort = {
    {"getVbusVoltage", 1, Get},
    {"getVbusCurrent", 2, Get},
    {"getVconnVoltage", 3, Get},
    {"getVconnCurrent", 4, Get},
    {"getEnabled", 5, Get},
    {"setEnabled", 5, Set8},
    {"getPowerEnabled", 6, Get},
    {"setPowerEnabled", 6, Set8},
    {"getDataEnabled", 7, Get},
    {"setDataEnabled", 7, Set8},
    {"getDataHSEnabled", 8, Get},
    {"setDataHSEnabled", 8, Set8},
    {"getDataHS1Enabled", 9, Get},
    {"setDataHS1Enabled", 9, Set8},
    {"getDataHS2Enabled", 10, Get},
    {"setDataHS2Enabled", 10, Set8},
    {"getDataSSEnabled", 11, Get},
    {"setDataSSEnabled", 11, Set8},
    {"getDataSS1Enabled", 12, Get},
    {"setDataSS1Enabled", 12, Set8},
    {"getDataSS2Enabled", 13, Get},
    {"setDataSS2Enabled", 13, Set8},
    {"getCCEnabled", 14, Get},
    {"setCCEnabled", 14, Set8},
    {"getCC1Enabled", 15, Get},
    {"setCC1Enabled", 15, Set8},
    {"getCC2Enabled", 16, Get},
    {"setCC2Enabled", 16, Set8},
    {"getVconnEnabled", 17, Get},
    {"setVconnEnabled", 17, Set8},
    {"getVconn1Enabled", 18, Get},
    {"setVconn1Enabled", 18, Set8},
    {"getVconn2Enabled", 19, Get},
    {"setVconn2Enabled", 19, Set8},
    {"getState", 20, Get},
    {"getErrors", 21, Get},
    {"getCurrentLimit", 22, Get},
    {"setCurrentLimit", 22, Set32},
    {"getCurrentLimitMode", 23, Get},
    {"setCurrentLimitMode", 23, Set8},
    {"getPowerLimit", 24, Get},
    {"setPowerLimit", 24, Set32},
    {"getPowerLimitMode", 25, Get},
    {"setPowerLimitMode", 25, Set8},
    {"getAvailablePower", 26, Get},
    {"getName", 27, Get},
    {"setName", 27, SetBytes},
    {"getPowerMode", 30, Get},
    {"setPowerMode", 30, Set8},
    {"getDataRole", 31, Get},
    {"getDataSpeed", 32, Get},
    {"getMode", 33, Get},
    {"setMode", 33, Set32},
    {"getVoltageSetpoint", 34, Get},
    {"setVoltageSetpoint", 34, Set32},
    {"getAllocatedPower", 35, Get},
    {"getDataHSRoutingBehavior", 36, Get},
    {"setDataHSRoutingBehavior", 36, Set8},
    {"getDataSSRoutingBehavior", 37, Get},
    {"setDataSSRoutingBehavior", 37, Set8},
    {"getVbusAccumulatedPower", 38, Get},
    {"resetVbusAccumulatedPower", 39, Call},
    {"getVconnAccumulatedPower", 40, Get},
    {"resetVconnAccumulatedPower", 41, Call},
    {"getHSBoost", 42, Get},
    {"setHSBoost", 42, Set8},
    {"resetEntityToFactoryDefaults", 44, Call},
};

const std::vector<Expected> kSystem = {
    {"getModule", 1, Get},
    {"getRouter", 2, Get},
    {"setRouter", 2, Set8},
    {"getHBInterval", 3, Get},
    {"setHBInterval", 3, Set8},
    {"getLED", 4, Get},
    {"setLED", 4, SetFlag},
    {"getBootSlot", 6, Get},
    {"setBootSlot", 6, Set8},
    {"getVersion", 7, Get},
    {"getModel", 8, Get},
    {"getSerialNumber", 9, Get},
    {"save", 10, Call},
    {"reset", 11, Call},
    {"getInputVoltage", 12, Get},
    {"getModuleHardwareOffset", 13, Get},
    {"getModuleBaseAddress", 14, Get},
    {"getModuleSoftwareOffset", 15, Get},
    {"setModuleSoftwareOffset", 15, Set8},
    {"getRouterAddressSetting", 16, Get},
    {"routeToMe", 20, Set8},
    {"getInputCurrent", 21, Get},
    {"getUptime", 22, Get},
    {"getMaximumTemperature", 23, Get},
    {"logEvents", 24, Call},
    {"getUnregulatedVoltage", 25, Get},
    {"getUnregulatedCurrent", 26, Get},
    {"getTemperature", 27, Get},
    {"getMinimumTemperature", 28, Get},
    {"getInputPowerSource", 29, Get},
    // Option 31 twice: an 8-bit behaviour and a 32-bit list configuration.
    {"getInputPowerBehavior", 31, Get},
    {"setInputPowerBehavior", 31, Set8},
    {"getInputPowerBehaviorConfig", 31, Get},
    {"setInputPowerBehaviorConfig", 31, SetList},
    {"getName", 32, Get},
    {"setName", 32, SetBytes},
    {"getPowerLimit", 33, Get},
    {"getPowerLimitMax", 34, Get},
    {"setPowerLimitMax", 34, Set32},
    {"getPowerLimitState", 35, Get},
    {"resetEntityToFactoryDefaults", 36, Call},
    {"resetDeviceToFactoryDefaults", 37, Call},
    {"getLinkInterface", 38, Get},
    {"setLinkInterface", 38, Set8},
    {"getHardwareVersion", 40, Get},
    {"getErrors", 41, Get},
};

const std::vector<Expected> kUSBSystem = {
    {"getUpstream", 2, Get},
    {"setUpstream", 2, Set8},
    {"getEnumerationDelay", 3, Get},
    {"setEnumerationDelay", 3, Set32},
    {"getDataRoleList", 4, Get},
    {"getEnabledList", 5, Get},
    {"setEnabledList", 5, Set32},
    {"getModeList", 6, Get},
    {"setModeList", 6, SetList},
    {"getStateList", 7, Get},
    {"getPowerBehavior", 8, Get},
    {"setPowerBehavior", 8, Set8},
    {"getPowerBehaviorConfig", 9, Get},
    {"setPowerBehaviorConfig", 9, SetList},
    {"getDataRoleBehavior", 10, Get},
    {"setDataRoleBehavior", 10, Set8},
    {"getDataRoleBehaviorConfig", 11, Get},
    {"setDataRoleBehaviorConfig", 11, SetList},
    {"resetEntityToFactoryDefaults", 13, Call},
};

const std::vector<Expected> kStore = {
    {"slotEnable", 1, Set8},      {"slotDisable", 2, Set8},     {"getSlotState", 3, GetSub},
    {"getSlotLocked", 7, GetSub}, {"setSlotLocked", 7, SetSub},
};

// One call of each accessor with the canned arguments, made from the class's own accessor table.
#define INVOKE_Get_U8(C, name)                                                                               \
    [](C& e) {                                                                                               \
        uint8_t v = 0;                                                                                       \
        return e.name(&v);                                                                                   \
    }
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
#define INVOKE_Get_Bytes(C, name)                                                                            \
    [](C& e) {                                                                                               \
        uint8_t b[64];                                                                                       \
        uint64_t n = 0;                                                                                      \
        return e.name(b, sizeof b, &n);                                                                      \
    }
#define INVOKE_Get_U32List(C, name)                                                                          \
    [](C& e) {                                                                                               \
        uint32_t b[4];                                                                                       \
        uint64_t n = 0;                                                                                      \
        return e.name(b, 4, &n);                                                                             \
    }
#define INVOKE_Set_U8(C, name) [](C& e) { return e.name(0x5A); }
#define INVOKE_Set_Flag8(C, name) INVOKE_Set_U8(C, name)
#define INVOKE_Set_U32(C, name) [](C& e) { return e.name(0x01020304u); }
#define INVOKE_Set_Bytes(C, name)                                                                            \
    [](C& e) {                                                                                               \
        const uint8_t ab[] = {'A', 'B'};                                                                     \
        return e.name(ab, 2);                                                                                \
    }
#define INVOKE_Set_U32List(C, name)                                                                          \
    [](C& e) {                                                                                               \
        const uint32_t list[] = {0x11223344u, 0x55667788u};                                                  \
        return e.name(list, 2);                                                                              \
    }
#define INVOKE_Call_None(C, name) [](C& e) { return e.name(); }
#define INVOKE_GetSub_U8(C, name)                                                                            \
    [](C& e) {                                                                                               \
        uint8_t v = 0;                                                                                       \
        return e.name(3, &v);                                                                                \
    }
#define INVOKE_SetSub_U8(C, name) [](C& e) { return e.name(3, 0x5A); }
#define INVOKER(C, kind, width, name) {#name, INVOKE_##kind##_##width(C, name)},

template <class C> using Invokers = std::map<std::string, std::function<oErr(C&)>>;

#define PORT_X(kind, width, name, option) INVOKER(PortClass, kind, width, name)
#define SYSTEM_X(kind, width, name, option) INVOKER(SystemClass, kind, width, name)
#define USB_X(kind, width, name, option) INVOKER(USBSystemClass, kind, width, name)
#define STORE_X(kind, width, name, option) INVOKER(StoreClass, kind, width, name)
// Option 31 of the System class has two getters of different widths; both names stay distinct.
const Invokers<PortClass> kPortInvokers = {HELIXWORK_PORT_CLASS_ACCESSORS(PORT_X)};
const Invokers<SystemClass> kSystemInvokers = {HELIXWORK_SYSTEM_CLASS_ACCESSORS(SYSTEM_X)};
const Invokers<USBSystemClass> kUSBInvokers = {HELIXWORK_USB_SYSTEM_CLASS_ACCESSORS(USB_X)};
const Invokers<StoreClass> kStoreInvokers = {HELIXWORK_STORE_CLASS_ACCESSORS(STORE_X)};

class AccessorWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub.start());
        ASSERT_EQ(module.connectFromSpec(hub.spec()), oErrNone);
    }

    // The data of every UEI packet the hub received from `mark` on.
    std::vector<std::vector<uint8_t>> sentSince(size_t mark) {
        std::vector<std::vector<uint8_t>> out;
        const auto all = hub.emulator.received();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].address == module.getModuleAddress()) out.push_back(all[i].data);
        return out;
    }

    template <class C>
    void check(const char* cls, uint8_t classCode, C& entity, const Invokers<C>& invokers,
               const std::vector<Expected>& expected) {
        std::set<std::string> names;
        for (const AccessorInfo& info : C::accessors())
            names.insert(info.name);
        std::set<std::string> expectedNames;
        for (const Expected& e : expected)
            expectedNames.insert(e.name);
        EXPECT_EQ(names, expectedNames) << cls << ": accessor table and protocol list differ";
        EXPECT_EQ(C::accessors().size(), expected.size()) << cls;

        for (const Expected& e : expected) {
            auto it = invokers.find(e.name);
            if (it == invokers.end()) {
                ADD_FAILURE() << cls << "::" << e.name << " missing";
                continue;
            }
            const size_t mark = hub.emulator.received().size();
            const oErr result = it->second(entity);
            // Every request is answered (a value, an acknowledgement or a device refusal).
            EXPECT_NE(result, oErrTimeout) << cls << "::" << e.name;
            const auto sent = sentSince(mark);
            ASSERT_EQ(sent.size(), 1u) << cls << "::" << e.name;
            EXPECT_EQ(sent[0], expectedData(classCode, entity.getIndex(), e)) << cls << "::" << e.name;
        }
    }

    TcpHub hub{hubemu::HubProfile::goldfinch()};
    Module module{2, true, hubemu::kModelGoldfinch};
};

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
