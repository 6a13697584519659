// The USB device list provider over faked USB trees: the list is there as soon as the provider exists,
// follows devices that arrive later, and is empty (with an error log) while it cannot be built.

#include "UsbDevicesProvider/UsbDevicesProvider.h"
#include "HelixManager/HelixManager.h"
#include "UsbDevicesProvider/UsbTree.h"
#include "UsbTreeTestSupport.h"
#include "log_capture/LogCapture.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "support/oDefs.h"
#include "test_wait/Eventually.h"

#include <fmt/format.h>
#include <fmt/std.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace usbtree_test;
using Corvanta::DataAdapters::AsJsonifiedString;
using helix::logcapture::LogCapture;
using helix::testwait::eventually;

const Helixd::UsbDevices& listIn(const UsbDevicesProvider::Result& result) {
    static const Helixd::UsbDevices none;
    const auto* list = boost::get<Helixd::UsbDevices>(&result);
    EXPECT_NE(list, nullptr) << "the provider never publishes an error";
    return list ? *list : none;
}

bool lists(const Helixd::UsbDevices& devices, const std::string& vendorId, const std::string& productId) {
    return std::any_of(devices.usb.begin(), devices.usb.end(), [&](const Helixd::DeviceNode& d) {
        return d.vendorId == vendorId && d.productId == productId;
    });
}

class UsbDevicesProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        capture = LogCapture::install();
        config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration());
        config->pollingRates.devices = 20;
        root = &bed.addRootHub(1);
        hub = &bed.addDevice(*root, 1, makerHubSpec(0x0011, "Goldfinch-4", "0A170001"));
        bed.addDevice(*hub, 2, plainDeviceSpec(0x1111, 0x0001, "Keyboard"));
    }

    size_t errorLines() {
        const auto lines = capture->lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.level == spdlog::level::err && line.logger == "UsbDevicesProvider" &&
                   line.message == "Returning empty array because of exception: oErrInitialization";
        }));
    }

    std::shared_ptr<LogCapture> capture;
    std::shared_ptr<Helixd::Configuration::ConfigStore_t> config;
    mock::Testbed bed;
    mock::MockDevice* root = nullptr;
    mock::MockDevice* hub = nullptr;
};

TEST_F(UsbDevicesProviderTest, ListIsCompleteFromConstructionWithNoMakerDeviceAttachedToTheManager) {
    Context context = makeContext();
    // The manager is never started, so it has no maker device: the USB list does not depend on it.
    auto manager = std::make_shared<HelixManager>(config);
    UsbDevicesProvider provider(config, manager, context.get());

    const Helixd::UsbDevices first = listIn(provider.getUSBDevices());
    EXPECT_EQ(first.usb, Helixd::GetAllDevices(context.get()));
    ASSERT_EQ(first.usb.size(), 3u) << "root hub, maker hub and keyboard";
    EXPECT_TRUE(lists(first, "0xF4A1", "0x0011"));
    EXPECT_TRUE(lists(first, "0x1111", "0x0001"));
    EXPECT_TRUE(manager->getAvailableDevices().empty());

    EXPECT_TRUE(
        capture->waitFor(spdlog::level::debug, fmt::format("Started USB Devices Provider poller on thread {}",
                                                           provider.pollerThreadId())));
    EXPECT_NE(provider.pollerThreadId(), std::this_thread::get_id());
    EXPECT_EQ(errorLines(), 0u);
}

TEST_F(UsbDevicesProviderTest, LaterPollsTakeInArrivingDevices) {
    Context context = makeContext();
    UsbDevicesProvider provider(config, nullptr, context.get());
    ASSERT_FALSE(lists(listIn(provider.getUSBDevices()), "0x2222", "0x0002"));

    bed.addDevice(*root, 3, plainDeviceSpec(0x2222, 0x0002, "Meter"));
    EXPECT_TRUE(eventually([&] { return lists(listIn(provider.getUSBDevices()), "0x2222", "0x0002"); },
                           std::chrono::seconds(30)));
    const Helixd::UsbDevices later = listIn(provider.getUSBDevices());
    EXPECT_EQ(later.usb.size(), 4u);
    EXPECT_TRUE(lists(later, "0x1111", "0x0001")) << "devices already there stay listed";
}

// Counts the product string requests that reach a device.
class ProductReads : public mock::DeviceHandler {
public:
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        if (setup.requestType == 0x80 && setup.request == 0x06 && setup.value == 0x0302) ++_reads;
        return DeviceHandler::control(setup, out);
    }
    int reads() const { return _reads; }

private:
    std::atomic<int> _reads{0};
};

// A device is read once while it stays plugged in where it is, however many polls list it; plugged in
// again at the same port it is read again. The lists stay what they were.
TEST_F(UsbDevicesProviderTest, PollsReadADeviceOnceWhileItStaysPluggedIn) {
    auto counted = std::make_shared<ProductReads>();
    auto* meter = &bed.addDevice(*root, 3, plainDeviceSpec(0x2222, 0x0002, "Meter"), counted);
    Context context = makeContext();
    UsbDevicesProvider provider(config, nullptr, context.get());
    const Helixd::UsbDevices first = listIn(provider.getUSBDevices());
    ASSERT_TRUE(lists(first, "0x2222", "0x0002"));
    EXPECT_EQ(counted->reads(), 1);

    // Two devices arrive one after the other: at least two more polls list the meter.
    for (uint16_t product : {0x0005, 0x0006}) {
        bed.addDevice(*root, static_cast<uint8_t>(product - 1), plainDeviceSpec(0x3333, product, "Later"));
        ASSERT_TRUE(eventually([&] {
            return lists(listIn(provider.getUSBDevices()), "0x3333", fmt::format("0x{:04X}", product));
        }));
    }
    EXPECT_EQ(counted->reads(), 1) << "polls after the first take the meter's texts from the cache";
    const Helixd::UsbDevices later = listIn(provider.getUSBDevices());
    EXPECT_EQ(later.usb.size(), first.usb.size() + 2);
    const Helixd::UsbDevices afresh{Helixd::GetAllDevices(context.get())};
    EXPECT_EQ(AsJsonifiedString(later), AsJsonifiedString(afresh)) << "the same records as a list read afresh";

    // Plugged in again: a new address, read again.
    bed.remove(*meter);
    meter = &bed.addDevice(*root, 3, plainDeviceSpec(0x2222, 0x0002, "Meter"), counted);
    EXPECT_TRUE(eventually([&] { return counted->reads() >= 3; }))
        << "read once by the poll and once by the fresh list above, then again once plugged in anew";
}

TEST_F(UsbDevicesProviderTest, ListThatCannotBeBuiltIsEmptyAndEveryPollTriesAgain) {
    // Without a libusb context no tree can be made.
    config->pollingRates.devices = 5;
    UsbDevicesProvider provider(config, nullptr, nullptr);
    const UsbDevicesProvider::Result cached = provider.getUSBDevices();
    EXPECT_TRUE(listIn(cached).usb.empty());
    EXPECT_EQ(AsJsonifiedString(cached), "{\n    \"usb\": []\n}");
    EXPECT_EQ(provider.getUSBDevicesUncached(), Helixd::UsbDevices{});
    EXPECT_TRUE(eventually([&] { return errorLines() >= 3; }, std::chrono::seconds(10)))
        << "the constructor's poll, one poller pass and the direct call each log the failure";
}

} // namespace
