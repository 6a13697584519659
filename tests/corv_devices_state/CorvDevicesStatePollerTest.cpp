// The device-state poller with a device manager whose attached devices the test chooses (it never
// starts, so no client module can be had): the first snapshot made in the constructor, the cycle number,
// the snapshot's JSON, the timestamp text, which devices are read, and a cycle that throws.

#include "CorvDevicesProvider/CorvDevicesState.h"
#include "log_capture/LogCapture.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "StateTestSupport.h"
#include "support/oVersion.h"
#include "text_match/TextMatch.h"

#include <fmt/format.h>
#include <fmt/std.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvstate_test::eventually;
using corvstate_test::snapshotIn;
using helix::logcapture::LogCapture;
using namespace std::chrono_literals;

// Test manager that can hold back the poller's later cycles, make every call throw, and count how
// often the device list was asked for.
class ListedDevices : public HelixManager {
public:
    explicit ListedDevices(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config)
        : HelixManager(config) {}
    std::vector<Helixd::HelixManager::deviceDetails> getAvailableDevices() override {
        // The first call is the constructor's cycle and passes straight through; later calls wait
        // while hold is in effect.
        if (++calls > 1) {
            std::unique_lock lock(gateMutex);
            // The predicate covers spurious wake-ups and a release that came before the wait
            // began.
            gateOpened.wait(lock, [&] { return !held; });
        }
        // Thrown after counting and after the gate, so calls keeps rising while cycles fail.
        if (throwing) throw std::runtime_error("device list unavailable");
        // A mutex separate from the gate's, because set runs on the test thread while the poller
        // thread copies the list.
        std::lock_guard lock(mutex);
        return devices;
    }
    void set(std::vector<Helixd::HelixManager::deviceDetails> list) {
        std::lock_guard lock(mutex);
        devices = std::move(list);
    }
    // While held, every cycle after the constructor's waits: the test reads the first snapshot before the
    // poller thread can publish another.
    void hold() {
        std::lock_guard lock(gateMutex);
        held = true;
    }
    void release() {
        {
            // held is cleared under the waiter's lock and notify_all comes after it, so a woken
            // cycle sees false.
            std::lock_guard lock(gateMutex);
            held = false;
        }
        gateOpened.notify_all();
    }
    std::atomic<bool> throwing{false};
    // Atomic because the poller thread increments it while the test thread reads it.
    std::atomic<int> calls{0};

private:
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool held = false;
    std::mutex mutex;
    std::vector<Helixd::HelixManager::deviceDetails> devices;
};

// USB device with only serial and model set; module and router stay zero.
Helixd::HelixManager::deviceDetails device(uint32_t serial, uint32_t model) {
    Helixd::HelixManager::deviceDetails d{};
    d.spec.type = linkTypeUSB;
    d.spec.serialNumber = serial;
    d.spec.model = model;
    return d;
}

class StatePoller : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the poller exists, so its start and error messages are recorded.
        capture = LogCapture::install();
        config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration());
        config->pollingRates.corvantaDevicesState = 3'600'000; // only the constructor's cycle runs
        manager = std::make_shared<ListedDevices>(config);
    }

    // Counts captured lines whose logger, level and message all match exactly.
    size_t count(const std::string& logger, spdlog::level::level_enum level, const std::string& message) {
        size_t n = 0;
        for (const auto& line : capture->lines())
            if (line.logger == logger && line.level == level && line.message == message) ++n;
        return n;
    }

    std::shared_ptr<LogCapture> capture;
    std::shared_ptr<Helixd::Configuration::ConfigStore_t> config;
    std::shared_ptr<ListedDevices> manager;
};

TEST_F(StatePoller, FirstSnapshotIsMadeInTheConstructorAndListsNoHubs) {
    CorvDevicesStatePoller poller(config, manager);
    EXPECT_EQ(manager->calls, 1) << "one cycle ran before the constructor returned";
    const CorvantaDevicesState first = snapshotIn(poller.getCorvDevicesStateCached());
    // The first snapshot has sequence 0 and no devices, since the manager lists none.
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_TRUE(first.corvantaDevices.empty());
    EXPECT_EQ(first.helixworkVersion,
              HelixworkSupplementary::Version(oVersion_GetMajor(), oVersion_GetMinor(), oVersion_GetPatch()));
    EXPECT_FALSE(first.timestamp.empty());
    EXPECT_TRUE(
        capture->waitFor(spdlog::level::debug, fmt::format("Started CorvDevicesState poller on thread {}",
                                                           poller.pollerThreadId())));

    // Cycles run directly count on; the cache holds what the poller published, never waiting for a cycle.
    for (uint32_t expected = 1; expected <= 3; ++expected)
        EXPECT_EQ(snapshotIn(poller.getCorvDevicesState()).sequence, expected);
    // The cache still equals first, so the direct cycles numbered 1 to 3 did not replace it.
    EXPECT_EQ(snapshotIn(poller.getCorvDevicesStateCached()), first);
}

TEST_F(StatePoller, SnapshotJson) {
    CorvDevicesStatePoller poller(config, manager);
    const CorvDevicesStatePoller::Result cached = poller.getCorvDevicesStateCached();
    const CorvantaDevicesState& state = snapshotIn(cached);
    // The timestamp is taken from the snapshot itself, as it cannot be known in advance; the rest
    // of the text is fixed.
    EXPECT_EQ(Corvanta::DataAdapters::AsJsonifiedString(cached),
              fmt::format(R"({{
    "timestamp": "{}",
    "sequence": 0,
    "helixworkVersion": {{
        "major": {},
        "minor": {},
        "patch": {}
    }},
    "corvantaDevices": []
}})",
                          state.timestamp, oVersion_GetMajor(), oVersion_GetMinor(), oVersion_GetPatch()));
}

TEST_F(StatePoller, PollerThreadPublishesASnapshotEveryPeriod) {
    config->pollingRates.corvantaDevicesState = 5;
    // With a short period, hold keeps the poller thread's cycles from publishing until the first
    // snapshot has been read.
    manager->hold();
    CorvDevicesStatePoller poller(config, manager);
    std::vector<uint32_t> seen{snapshotIn(poller.getCorvDevicesStateCached()).sequence};
    manager->release();
    // Records each new sequence as it appears; four distinct values means at least three
    // publications after the constructor's.
    ASSERT_TRUE(eventually([&] {
        const uint32_t sequence = snapshotIn(poller.getCorvDevicesStateCached()).sequence;
        EXPECT_GE(sequence, seen.back()) << "snapshots are published in cycle order";
        if (sequence != seen.back()) seen.push_back(sequence);
        return seen.size() >= 4;
    }));
    EXPECT_EQ(seen.front(), 0u);
}

TEST_F(StatePoller, OnlySupportedHubsAreRead) {
    // Six devices, of which only models 17, 19 and 24 are expected to be read; 4, 5 and 0x111 are
    // skipped, 0x111 even though its low byte is 17.
    manager->set({device(0x00000004, 4), device(0x0A170001, 17), device(0x00000005, 5),
                  device(0x0A190002, 19), device(0x0A240003, 24), device(0x00000111, 0x111)});
    CorvDevicesStatePoller poller(config, manager);
    EXPECT_TRUE(snapshotIn(poller.getCorvDevicesStateCached()).corvantaDevices.empty());

    // Only the three hubs were asked for a client module (the manager has none to give), in list order.
    std::vector<std::string> asked;
    // The manager's per-device failure lines, in order, show which serials the poller asked for.
    for (const auto& line : capture->lines())
        if (line.logger == "HelixManager" && line.message.rfind("Failed to get device ", 0) == 0)
            asked.push_back(line.message);
    EXPECT_EQ(asked, (std::vector<std::string>{"Failed to get device 0A170001 from pool",
                                               "Failed to get device 0A190002 from pool",
                                               "Failed to get device 0A240003 from pool"}));
    // One error per hub read, three in all.
    EXPECT_EQ(count("CorvDevicesState", spdlog::level::err, "maybeDeviceState: false"), 3u);
}

TEST_F(StatePoller, CycleThatThrowsKeepsThePreviousSnapshotAndPollingGoesOn) {
    config->pollingRates.corvantaDevicesState = 5;
    CorvDevicesStatePoller poller(config, manager);
    // One publication from the poller thread is awaited before cycles are made to fail.
    ASSERT_TRUE(eventually([&] { return snapshotIn(poller.getCorvDevicesStateCached()).sequence >= 1; }));
    manager->throwing = true;
    const int callsBefore = manager->calls;
    ASSERT_TRUE(eventually([&] { return manager->calls >= callsBefore + 3; }));
    const CorvantaDevicesState kept = snapshotIn(poller.getCorvDevicesStateCached());
    const int callsKept = manager->calls;
    // Two more failing calls after kept was read, so any snapshot published by a failing cycle
    // would show in the comparison.
    ASSERT_TRUE(eventually([&] { return manager->calls >= callsKept + 2; }));
    EXPECT_EQ(snapshotIn(poller.getCorvDevicesStateCached()), kept)
        << "nothing is published while cycles fail";
    // A directly run cycle passes the manager's exception to the caller.
    EXPECT_THROW(poller.getCorvDevicesState(), std::runtime_error);

    manager->throwing = false;
    // Once the manager stops throwing, a newer sequence appears, showing the poller thread
    // survived the failed cycles.
    EXPECT_TRUE(
        eventually([&] { return snapshotIn(poller.getCorvDevicesStateCached()).sequence > kept.sequence; }));
}

TEST(IsoTime, UtcWithMillisecondsAndZ) {
    const std::string pattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";
    // Repeated so that readings falling across second and millisecond boundaries are likely
    // covered.
    for (int i = 0; i < 50; ++i) {
        // before and after are floored to milliseconds, the precision of the text, so a reading in
        // the same millisecond compares equal.
        const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        const std::string text = CorvDevicesStatePoller::_getISO8601Time();
        const auto after = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        ASSERT_TRUE(helix::textmatch::matches(text, pattern)) << text;
        std::tm parts{};
        ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
        // timegm reads the fields as UTC, matching the Z suffix; strptime stopped at the seconds.
        const auto seconds = std::chrono::system_clock::from_time_t(timegm(&parts));
        // Characters 20 to 22 are the milliseconds: the date takes 0 to 9, T is 10, the time 11 to
        // 18 and the dot 19.
        const auto read = seconds + std::chrono::milliseconds(std::stoi(text.substr(20, 3)));
        EXPECT_LE(before, read) << text;
        EXPECT_LE(read, after) << text;
    }
}

} // namespace
