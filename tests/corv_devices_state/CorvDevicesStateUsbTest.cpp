// The device-state poller end to end: emulated hubs on faked USB devices behind a running device manager,
// each read over a client module of its pool. All three models in one snapshot, a device of another
// model never read, a poller thread publishing changed values, a hub answering errors or too slowly left
// out without holding up the others (a late read gives up once it has been left out).

#include "CorvDevicesProvider/CorvDevicesState.h"
#include "ExpectedHubState.h"
#include "hub_emulator/HubUsbDevice.h"
#include "log_capture/LogCapture.h"
#include "StateTestSupport.h"
#include "text_match/TextMatch.h"
#include "UsbMock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mock = helix::usbmock;
using helix::logcapture::LogCapture;
using namespace std::chrono_literals;
using corvstate_test::eventually;
using corvstate_test::expectedState;
using corvstate_test::snapshotIn;

std::vector<std::string> serialsOf(const CorvantaDevicesState& state) {
    std::vector<std::string> serials;
    for (const auto& hub : state.corvantaDevices)
        serials.push_back(hub.serialNumber);
    return serials;
}

class StatePollerOverUsb : public ::testing::Test {
protected:
    struct Hub {
        std::unique_ptr<hubemu::HubEmulator> emu;
        std::shared_ptr<hubemu::HubUsbDevice> device;
    };

    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        capture = LogCapture::install();
        bed = std::make_unique<mock::Testbed>();
        root = &bed->addRootHub(1);
        config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration());
        config->pollingRates.helixwork = 100;
        config->pollingRates.corvantaDevicesState = 3'600'000; // cycles are run by the test
        // A loaded machine's slow exchanges are not taken for a hub too slow for its cycle; the test of
        // such a hub sets a limit of its own.
        config->pollingRates.corvantaDevicesStateLimit = 60'000;
        manager = std::make_shared<HelixManager>(config);
    }

    void TearDown() override {
        if (HasFailure()) // what the poller and the readers logged tells why a hub was left out
            for (auto& line : capture->lines())
                fprintf(stderr, "log [%s] %s: %s\n", line.logger.c_str(),
                        spdlog::level::to_string_view(line.level).data(), line.message.c_str());
        poller.reset();
        manager.reset(); // closes every link before the devices go
        bed.reset();
        hubs.clear();
    }

    hubemu::HubEmulator& plug(hubemu::HubProfile profile, uint8_t port) {
        auto hub = std::make_unique<Hub>();
        hub->emu = std::make_unique<hubemu::HubEmulator>(std::move(profile));
        hub->device = std::make_shared<hubemu::HubUsbDevice>(*hub->emu);
        bed->addDevice(*root, port, hubemu::usbSpecFor(hub->emu->profile()), hub->device);
        hubs.push_back(std::move(hub));
        return *hubs.back()->emu;
    }

    void startWith(size_t devices) {
        manager->start();
        ASSERT_TRUE(eventually([&] { return manager->getAvailableDevices().size() == devices; }));
        poller = std::make_unique<CorvDevicesStatePoller>(config, manager);
    }

    std::vector<helix::logcapture::LogLine> linesOf(const std::string& logger) {
        std::vector<helix::logcapture::LogLine> lines;
        for (auto& line : capture->lines())
            if (line.logger == logger) lines.push_back(line);
        return lines;
    }

    std::shared_ptr<LogCapture> capture;
    std::unique_ptr<mock::Testbed> bed;
    mock::MockDevice* root = nullptr;
    std::shared_ptr<Helixd::Configuration::ConfigStore_t> config;
    std::list<std::unique_ptr<Hub>> hubs; // destroyed after the manager, emulators after their devices
    std::shared_ptr<HelixManager> manager;
    std::unique_ptr<CorvDevicesStatePoller> poller;
};

TEST_F(StatePollerOverUsb, EverySupportedModelInOneSnapshotAndNoOtherDeviceRead) {
    hubemu::HubEmulator& goldfinch = plug(hubemu::HubProfile::goldfinch(0x0A170001), 1);
    hubemu::HubEmulator& starling = plug(hubemu::HubProfile::starling(0x0A190002), 2);
    hubemu::HubEmulator& nuthatch = plug(hubemu::HubProfile::nuthatch(0x0A240003), 3);
    hubemu::HubProfile other = hubemu::HubProfile::goldfinch(0x00000004);
    other.model = 4;
    other.define({hubemu::kClassSystem, 8, 0}, hubemu::Value::u8(4));
    hubemu::HubEmulator& sparrow = plug(other, 4);
    startWith(4);

    const size_t sparrowPackets = sparrow.received().size();
    const CorvantaDevicesState state = snapshotIn(poller->getCorvDevicesState());
    EXPECT_EQ(state.sequence, 1u) << "the constructor's cycle was 0";
    ASSERT_EQ(serialsOf(state), (std::vector<std::string>{"0x0A170001", "0x0A190002", "0x0A240003"}));
    EXPECT_EQ(state.corvantaDevices[0], expectedState(goldfinch));
    EXPECT_EQ(state.corvantaDevices[1], expectedState(starling));
    EXPECT_EQ(state.corvantaDevices[2], expectedState(nuthatch));
    EXPECT_EQ(sparrow.received().size(), sparrowPackets) << "a device of another model is never read";
    // A retried timeout on a loaded machine is a warning; no read failed.
    for (const auto& line : linesOf("CorvDevicesStateWork"))
        EXPECT_LT(line.level, spdlog::level::err) << line.message;

    // The constructor's cycle read the hubs already: the manager had them.
    EXPECT_EQ(serialsOf(snapshotIn(poller->getCorvDevicesStateCached())), serialsOf(state));

    // A poller of its own thread (as a second web server has) publishes the hubs; a value changed on a hub
    // reaches a later snapshot.
    config->pollingRates.corvantaDevicesState = 20;
    CorvDevicesStatePoller threaded(config, manager);
    ASSERT_TRUE(eventually([&] { return snapshotIn(threaded.getCorvDevicesStateCached()).sequence >= 2; }));
    starling.setValue({hubemu::kClassPort, 27, 4}, hubemu::Value::text("Printer"), hubemu::kGetSet);
    EXPECT_TRUE(eventually([&] {
        const auto hubs = snapshotIn(threaded.getCorvDevicesStateCached()).corvantaDevices;
        return hubs.size() == 3 && hubs[1].ports.size() > 4 &&
               hubs[1].ports[4].customName == std::string("Printer");
    }));
}

TEST_F(StatePollerOverUsb, FailingAndLateHubsAreLeftOutWithoutHoldingUpTheOthers) {
    // Pools are made in ascending serial-number order: the slow hub is waited for first.
    hubemu::HubEmulator& slow = plug(hubemu::HubProfile::goldfinch(0x00000001), 1);
    hubemu::HubEmulator& failing = plug(hubemu::HubProfile::starling(0x00000002), 2);
    hubemu::HubEmulator& fine = plug(hubemu::HubProfile::nuthatch(0x00000003), 3);
    config->pollingRates.corvantaDevicesStateLimit = 30'000;
    startWith(3);
    ASSERT_EQ(snapshotIn(poller->getCorvDevicesStateCached()).corvantaDevices.size(), 3u);

    // A whole read of the Goldfinch takes 43 exchanges: at 900 ms each it needs more than the 30 s. Once
    // the hub's line has timed a few of them, the read gives up before its next exchange instead of taking
    // turns whose result the cycle would throw away; so the cycle does not wait its 30 s for it.
    slow.changeFaults([](hubemu::Faults& f) { f.replyDelay = 900ms; });
    failing.changeFaults([](hubemu::Faults& f) {
        f.entityError = hubemu::EntityError{hubemu::kClassPort, 2, 5, hubemu::kCodeRange};
    });
    capture->take();
    const size_t before = slow.received().size();
    const CorvantaDevicesState late = snapshotIn(poller->getCorvDevicesState());
    ASSERT_EQ(serialsOf(late), (std::vector<std::string>{"0x00000003"}));
    EXPECT_EQ(late.corvantaDevices[0], expectedState(fine));

    // The read stopped well before the end, and the cycle returned only after it had ended: both of the
    // hub's reader clients are free.
    auto received = slow.received();
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_FALSE(received.empty()) << "the read began";
    EXPECT_LT(received.size(), 43u) << "the read that could not end in time went on";
    EXPECT_TRUE(std::none_of(received.begin(), received.end(), [](const hubemu::Packet& p) {
        return p.data == std::vector<uint8_t>{hubemu::kClassPort, 0x40 | 2, 0x20 | 5};
    })) << "the late read went on to the end";
    {
        auto first = manager->getModuleBySerialNumber(0x00000001);
        auto second = manager->getModuleBySerialNumber(0x00000001);
        EXPECT_TRUE(first && second) << "the late read still held its client";
    }

    // Told once, by the hub's line; the cycle says at debug that it left the hub out, and logs the failing
    // hub as before.
    const auto told = [](const std::vector<helix::logcapture::LogLine>& lines, const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& line) { return line.message.find(text) != std::string::npos; });
    };
    EXPECT_EQ(told(capture->lines(), "The state of SN 00000001 cannot be read within its cycle's limit"), 1);
    const auto cycle = linesOf("CorvDevicesState");
    const auto omitted = std::count_if(cycle.begin(), cycle.end(), [](const auto& line) {
        return line.message == "Omitting SN(00000001): its read cannot end in time";
    });
    EXPECT_EQ(omitted, 1);
    for (const auto& line : cycle)
        EXPECT_EQ(line.message.find("TOO LONG"), std::string::npos) << "the cycle waited for the late read";
    const auto dropped = std::count_if(cycle.begin(), cycle.end(), [](const auto& line) {
        return line.level == spdlog::level::err && line.message == "maybeDeviceState: false";
    });
    EXPECT_EQ(dropped, 1) << "the failing hub; the late one is not taken at all";
    std::vector<helix::logcapture::LogLine> work; // a retried timeout on a loaded machine is only a warning
    for (const auto& line : linesOf("CorvDevicesStateWork"))
        if (line.level >= spdlog::level::err) work.push_back(line);
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].message,
              "Trying to generate port(2) state for SN(0x00000002) failed with oErr(oErrRange)");

    // A slow hub that answers within the limit again is listed again once its slow pace is old news
    // (nothing used the hub meanwhile), with a warning (43 exchanges at 15 ms take more than the 200 ms that
    // make a wait worth one).
    slow.changeFaults([](hubemu::Faults& f) { f.replyDelay = 15ms; });
    failing.clearFaults();
    CorvantaDevicesState again;
    std::vector<helix::logcapture::LogLine> meanwhile;
    ASSERT_TRUE(eventually(
        [&] {
            const auto taken = capture->take();
            meanwhile.insert(meanwhile.end(), taken.begin(), taken.end());
            again = snapshotIn(poller->getCorvDevicesState());
            return again.corvantaDevices.size() == 3;
        },
        60s));
    ASSERT_EQ(serialsOf(again), (std::vector<std::string>{"0x00000001", "0x00000002", "0x00000003"}));
    EXPECT_EQ(again.corvantaDevices[0], expectedState(slow));
    EXPECT_EQ(again.corvantaDevices[1], expectedState(failing));
    const auto last = capture->lines();
    meanwhile.insert(meanwhile.end(), last.begin(), last.end());
    // (A try while some of the slow turns were still recent may have found it too slow once more.)
    EXPECT_GE(told(meanwhile, "The state of SN 00000001 can be read in time again"), 1);
    const std::string waited(
        R"(Waited for SN\(00000001\) for an unexpected time: (\d+) milliseconds, threshold 200 milliseconds)");
    const auto warned = linesOf("CorvDevicesState");
    ASSERT_FALSE(warned.empty());
    const auto slowWait = helix::textmatch::matchWhole(warned[0].message, waited);
    ASSERT_TRUE(slowWait) << warned[0].message;
    EXPECT_GE(std::stoi(slowWait->groups[1]), 200);
    EXPECT_LT(std::stoi(slowWait->groups[1]), 30000);
    EXPECT_GT(again.sequence, late.sequence);
}

} // namespace
