#pragma once
// Fixture base for binder tests against the real device manager: an emulated hub on port 2 of root hub 1
// of a faked USB bus, and a configuration that polls hubs every 100 ms. A derived SetUp calls this one
// first and stops when it skipped or failed; a derived TearDown drops what uses the bus, then calls this
// one.

#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"
#include "log_capture/LogCapture.h"
#include "software-common/Configuration/ServiceConfiguration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace bindertest {

class EmulatedUsbHubTest : public ::testing::Test {
protected:
    static constexpr uint32_t kSerial = 0x0A170001;

    void SetUp() override {
        ASSERT_TRUE(helix::usbmock::mockEnvironmentOrSkip());
        capture = helix::logcapture::LogCapture::install();
        bed = std::make_unique<helix::usbmock::Testbed>();
        root = &bed->addRootHub(1);
        emu = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch(kSerial));
        device = std::make_shared<hubemu::HubUsbDevice>(*emu);
        bed->addDevice(*root, 2, hubemu::usbSpecFor(emu->profile()), device);
        config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration());
        config->pollingRates.helixwork = 100;
    }

    void TearDown() override {
        root = nullptr;
        bed.reset();
        device.reset();
        emu.reset();
    }

    std::shared_ptr<helix::logcapture::LogCapture> capture;
    std::unique_ptr<helix::usbmock::Testbed> bed;
    helix::usbmock::MockDevice* root = nullptr;
    std::unique_ptr<hubemu::HubEmulator> emu;
    std::shared_ptr<hubemu::HubUsbDevice> device;
    std::shared_ptr<Helixd::Configuration::ConfigStore_t> config;
};

} // namespace bindertest
