/*
 * Checks that the values a hub reader needs read back through the entity classes of a connected
 * module exactly as the emulated hub holds them. It reads the system entity's serial, version,
 * model and name, and the USB system entity's upstream and data-role behaviour. It then asks the
 * module for its port count and reads each port's name, speed, role, enable state and VBUS voltage
 * and current. Every expected value is taken from the emulator by class, option and index, so the
 * module must already be connected to that emulator.
 */
#pragma once
// Reads every value that the service's hub reader needs through the entity classes of a connected
// module and compares each with what the emulated hub holds.

#include "hub_emulator/HubEmulator.h"
#include "module/Module.h"
#include "module/PortClass.h"
#include "module/SystemClass.h"
#include "module/USBSystemClass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moduletest {

inline void expectHubReadsAsEmulated(Corvanta::Helixwork::Module& module, const hubemu::HubEmulator& emu) {
    using namespace Corvanta::Helixwork;
    using namespace hubemu;
    const HubProfile profile = emu.profile();
    // Every failure message names the model, and inside the port loop the port index as well.
    SCOPED_TRACE("model " + std::to_string(profile.model));

    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0;
    uint8_t model = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), oErrNone);
    EXPECT_EQ(serial, profile.serialNumber);
    ASSERT_EQ(system.getVersion(&version), oErrNone);
    EXPECT_EQ(version, emu.value(kClassSystem, 7).value().number);
    ASSERT_EQ(system.getModel(&model), oErrNone);
    EXPECT_EQ(model, profile.model);
    uint8_t name[256] = {};
    uint64_t received = 0;
    // The name buffer has 256 bytes but the capacity passed is 255, and only the received bytes
    // are compared with the emulator's stored bytes.
    ASSERT_EQ(system.getName(name, 255, &received), oErrNone);
    EXPECT_EQ(std::vector<uint8_t>(name, name + received), emu.value(kClassSystem, 32).value().bytes);

    USBSystemClass usb;
    usb.init(&module, 0);
    uint8_t upstream = 0xFF, roleBehavior = 0xFF;
    ASSERT_EQ(usb.getUpstream(&upstream), oErrNone);
    EXPECT_EQ(upstream, emu.value(kClassUSBSystem, 2).value().number);
    ASSERT_EQ(usb.getDataRoleBehavior(&roleBehavior), oErrNone);
    EXPECT_EQ(roleBehavior, emu.value(kClassUSBSystem, 10).value().number);

    uint8_t ports = 0;
    // The port count comes from the module's class-quantity request and must match the profile and
    // be non-zero, so the loop below reads at least one port.
    ASSERT_EQ(module.classQuantity(PortClass::CLASS_CODE, &ports), oErrNone);
    ASSERT_EQ(ports, profile.classQuantity(kClassPort));
    ASSERT_GT(ports, 0);
    for (uint8_t i = 0; i < ports; ++i) {
        SCOPED_TRACE("port " + std::to_string(i));
        PortClass port;
        port.init(&module, i);
        received = 0;
        ASSERT_EQ(port.getName(name, 255, &received), oErrNone);
        EXPECT_EQ(std::vector<uint8_t>(name, name + received), emu.value(kClassPort, 27, i).value().bytes);
        uint8_t speed = 0xFF, role = 0xFF, enabled = 0xFF;
        ASSERT_EQ(port.getDataSpeed(&speed), oErrNone);
        EXPECT_EQ(speed, emu.value(kClassPort, 32, i).value().number);
        ASSERT_EQ(port.getDataRole(&role), oErrNone);
        EXPECT_EQ(role, emu.value(kClassPort, 31, i).value().number);
        ASSERT_EQ(port.getEnabled(&enabled), oErrNone);
        EXPECT_EQ(enabled, emu.value(kClassPort, 5, i).value().number);
        int32_t voltage = -1, current = -1;
        ASSERT_EQ(port.getVbusVoltage(&voltage), oErrNone);
        // The stored number is cast to int32_t so that it compares with the signed VBUS readings.
        EXPECT_EQ(voltage, static_cast<int32_t>(emu.value(kClassPort, 1, i).value().number));
        ASSERT_EQ(port.getVbusCurrent(&current), oErrNone);
        EXPECT_EQ(current, static_cast<int32_t>(emu.value(kClassPort, 2, i).value().number));
    }
}

} // namespace moduletest
