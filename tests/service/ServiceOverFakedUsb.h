#pragma once
// The real service on loopback HTTP over a faked USB bus of this test process: emulated hubs plugged into
// the bus's root hub, the service started with the bus's environment (it joins the bus), and at the end
// stopped with SIGTERM, which must end it cleanly.

#include "ServiceProcess.h"
#include "TestConnection.h"
#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {

class ServiceOverFakedUsb : public ::testing::Test {
protected:
    struct Hub {
        std::unique_ptr<hubemu::HubEmulator> emu;
        std::shared_ptr<hubemu::HubUsbDevice> device;
        helix::usbmock::MockDevice* node = nullptr; // null once unplugged
    };

    // The bus with its root hub (bus 1); first thing in SetUp, which it skips outside the mock environment.
    void makeBus() {
        ASSERT_TRUE(helix::usbmock::mockEnvironmentOrSkip());
        bed = std::make_unique<helix::usbmock::Testbed>();
        root = &bed->addRootHub(1);
    }

    using MakeDevice = std::function<std::shared_ptr<hubemu::HubUsbDevice>(hubemu::HubEmulator&)>;

    // An emulated hub of that profile on the root hub's port, on the faked device that makeDevice makes
    // for it (a plain one by default).
    Hub& plug(hubemu::HubProfile profile, uint8_t at, const MakeDevice& makeDevice = {}) {
        Hub& hub = hubs.emplace_back();
        hub.emu = std::make_unique<hubemu::HubEmulator>(std::move(profile));
        hub.device = makeDevice ? makeDevice(*hub.emu) : std::make_shared<hubemu::HubUsbDevice>(*hub.emu);
        hub.node = &bed->addDevice(*root, at, hubemu::usbSpecFor(hub.emu->profile()), hub.device);
        return hub;
    }

    // Pulled out while the service may have it open: its transfers fail from now on and its node goes.
    void unplug(Hub& hub) {
        bed->remove(*hub.node);
        hub.node = nullptr;
    }

    // HTTP (and with https, HTTPS too) on free loopback ports with fast polling; waits until the service
    // runs.
    void startService(bool https = false) {
        startServiceWith([this, https](uint16_t httpPort) {
            httpsPort = https ? WebServerTest::freePort() : 0;
            return loopbackConfiguration(httpPort, httpsPort);
        });
    }

    // As above, with the configuration (the -d text) that configuration makes for the HTTP port.
    void startServiceWith(const std::function<std::string(uint16_t port)>& configuration) {
        port = WebServerTest::freePort();
        service = std::make_unique<ServiceProcess>(scratch.path(), std::vector<std::string>{"-d", configuration(port)},
                                                   bed->childEnvironment());
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(service->waitUntilRunning()) << service->output();
    }

    void TearDown() override {
        if (service) {
            service->signal(SIGTERM);
            EXPECT_EQ(service->waitForExit(), 0) << service->output();
        }
        service.reset(); // the service lets go of the devices before they go
        bed.reset();     // and the devices before their emulators
    }

    ScratchDirectory scratch;
    std::list<Hub> hubs;
    std::unique_ptr<helix::usbmock::Testbed> bed;
    helix::usbmock::MockDevice* root = nullptr;
    uint16_t port = 0;
    uint16_t httpsPort = 0;
    std::unique_ptr<ServiceProcess> service;
};

} // namespace servicetest
