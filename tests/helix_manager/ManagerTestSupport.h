#pragma once
// The device manager against emulated hubs on faked USB devices: hubs plugged into and unplugged from a
// faked bus while the manager runs, UEI operation records, a bounded wait, and the manager's log lines.

#include "HelixManager/HelixManager.h"
#include "UsbMock.h"
#include "hub_emulator/ConnectGate.h"
#include "hub_emulator/HubUsbDevice.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/Logging/LoggerRegistry.h"

#include <gtest/gtest.h>
#include <spdlog/fmt/chrono.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace managertest {

namespace mock = helix::usbmock;

// Every log line of the process, for the checks on what the manager reports.
class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    size_t count(const std::string& text) {
        std::lock_guard lock(base_sink<std::mutex>::mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // Every line with its time and logger, for the output of a failed test.
    std::string transcript() {
        std::lock_guard lock(base_sink<std::mutex>::mutex_);
        std::string text;
        for (const auto& line : transcript_)
            text += line + "\n";
        return text;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
        const auto sinceEpoch = msg.time.time_since_epoch();
        transcript_.push_back(
            fmt::format("{:%H:%M:%S}.{:03d} [{}] {}: {}", msg.time,
                        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000,
                        spdlog::level::to_string_view(msg.level), msg.logger_name, lines_.back()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::vector<std::string> transcript_;
};

inline _operation_data operation(uint32_t serial, uint8_t command, uint8_t index, uint8_t option,
                                 uint32_t valueType) {
    _operation_data op{};
    op.serialNumber = serial;
    op.command = command;
    op.index = index;
    op.option = option;
    op.valueType = valueType;
    return op;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline std::vector<uint32_t> serialsOf(const std::vector<Helixd::HelixManager::deviceDetails>& devices) {
    std::vector<uint32_t> serials;
    for (const auto& d : devices)
        serials.push_back(d.spec.serialNumber);
    return serials;
}

// Set on a thread that makes requests: they count as given up by their caller (as when a client leaves)
// once the flag it points to is set.
inline thread_local const std::atomic<bool>* tRequestsGivenUp = nullptr;

class ManagerOverUsb : public ::testing::Test {
protected:
    struct Hub {
        std::unique_ptr<hubemu::HubEmulator> emu;
        std::shared_ptr<hubemu::HubUsbDevice> device;
        mock::MockDevice* node = nullptr; // null once unplugged
        uint32_t serial() const { return emu->profile().serialNumber; }
        // What a scan offers the manager for it.
        linkSpec usbLink() const {
            linkSpec spec{};
            spec.type = linkTypeUSB;
            spec.serialNumber = serial();
            spec.model = emu->profile().model;
            spec.ipAddress = serial(); // USB discovery fills the address with the serial number too
            return spec;
        }
    };

    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        sink = std::make_shared<CapturingSink>();
        Corvanta::Logging::LoggerRegistryFactory::getRegistry()->registerSinks({sink});
        bed = std::make_unique<mock::Testbed>();
        root = &bed->addRootHub(1);
        config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration());
        config->pollingRates.helixwork = 100;
        manager = std::make_unique<HelixManager>(
            config, [] { return tRequestsGivenUp != nullptr && tRequestsGivenUp->load(); }, share);
    }

    void TearDown() override {
        if (HasFailure() && sink) std::printf("The manager's log:\n%s", sink->transcript().c_str());
        manager.reset(); // closes every link before the devices go
        bed.reset();
        hubs.clear();
    }

    // With a gate, the hub answers nothing until the gate opens.
    Hub& plug(uint8_t model, uint32_t serial, uint8_t port, std::shared_ptr<hubemu::ConnectGate> gate = nullptr) {
        auto hub = std::make_unique<Hub>();
        hub->emu = std::make_unique<hubemu::HubEmulator>(*hubemu::HubProfile::forModel(model, serial));
        if (gate)
            hub->device = std::make_shared<hubemu::GatedHubUsbDevice>(*hub->emu, gate);
        else
            hub->device = std::make_shared<hubemu::HubUsbDevice>(*hub->emu);
        hub->node = &bed->addDevice(*root, port, hubemu::usbSpecFor(hub->emu->profile()), hub->device);
        hubs.push_back(std::move(hub));
        return *hubs.back();
    }

    // Pulled out while the manager may have it open: its transfers fail from now on and its node goes.
    void unplug(Hub& hub) {
        bed->remove(*hub.node);
        hub.node = nullptr;
    }

    bool listed(uint32_t serial) {
        const auto serials = serialsOf(manager->getAvailableDevices());
        return std::find(serials.begin(), serials.end(), serial) != serials.end();
    }

    std::shared_ptr<CapturingSink> sink;
    std::unique_ptr<mock::Testbed> bed;
    mock::MockDevice* root = nullptr;
    std::shared_ptr<Helixd::Configuration::ConfigStore_t> config;
    std::list<std::unique_ptr<Hub>> hubs; // destroyed after the manager, emulators after their devices
    std::unique_ptr<HelixManager> manager;
    // Every device's share; a fixture may change it in its constructor.
    HelixPoolShare share;
};

} // namespace managertest
