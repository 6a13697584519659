// A bus reset under the real service: every hub leaves the faked bus and comes back at once, as when a
// powered hub is cycled. The hubs are listed in ascending serial order again, whatever order they join
// in, and each joins as soon as the links it had before have closed, not some scans later.

#include "ServiceOverFakedUsb.h"
#include "ServiceRequests.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {
namespace {

using namespace std::chrono_literals;
using helix::testwait::eventually;
// Beside the test files' own helpers of that name (they share one translation unit in batch builds).
using servicetest::at;

// A hub that counts how often its serial number is read over the bus. Every scan for the maker's devices
// reads it once, and nothing else does while the USB device list is not refreshed: it counts the scans.
class ScanCountingHub : public hubemu::HubUsbDevice {
public:
    using HubUsbDevice::HubUsbDevice;

    helix::usbmock::ControlResult control(const helix::usbmock::SetupPacket& setup,
                                          const std::vector<uint8_t>& outData) override {
        constexpr uint8_t kGetDescriptor = 6, kStringDescriptor = 3, kSerialString = 3;
        if (setup.request == kGetDescriptor && setup.value == (kStringDescriptor << 8 | kSerialString))
            ++_reads;
        return HubUsbDevice::control(setup, outData);
    }
    size_t reads() const { return _reads.load(); }

private:
    std::atomic<size_t> _reads{0};
};

class ServiceBusReset : public ServiceOverFakedUsb {
protected:
    // The serial numbers a list shows, in its order (the members are hexadecimal texts, with or without
    // "0x"); empty when there is no list.
    std::vector<uint32_t> listedBy(const std::string& path) {
        std::vector<uint32_t> serials;
        const auto reply = jsonRequest(port, "GET", path);
        const auto* hubs = reply ? at(reply->body, "/response/corvantaDevices") : nullptr;
        if (hubs == nullptr || !hubs->IsArray()) return serials;
        for (const auto& hub : hubs->GetArray())
            if (hub.HasMember("serialNumber") && hub["serialNumber"].IsString())
                serials.push_back(
                    static_cast<uint32_t>(std::stoul(hub["serialNumber"].GetString(), nullptr, 16)));
        return serials;
    }
    std::vector<uint32_t> devices() { return listedBy("/api/v1/corvantaDevices"); }
    std::vector<uint32_t> states() { return listedBy("/api/v1/corvantaDevicesState"); }

    static std::vector<uint32_t> sorted(std::vector<uint32_t> serials) {
        std::sort(serials.begin(), serials.end());
        return serials;
    }

    // Whether the hub answers a read of its serial number with it.
    bool answers(uint32_t serial) {
        char path[64];
        std::snprintf(path, sizeof path, "/api/v1/helixwork/%08X/system/0/serialnumber", serial);
        const auto reply = jsonRequest(port, "GET", path);
        const auto* value = reply ? at(reply->body, "/response/value") : nullptr;
        return value != nullptr && value->IsUint() && value->GetUint() == serial;
    }
};

// Eight hubs leave and come back between two scans. The scan that finds their links broken closes them,
// which takes a while, and meanwhile the former links of each refused its serial number: they used to
// come back only at a later scan, listed after the hub that stayed. The scan period here is long, so a
// hub that waited for the next scan shows as one scan more than the service asked for.
TEST_F(ServiceBusReset, HubsComeBackInSerialOrderOnceTheirFormerLinksHaveClosed) {
    makeBus();
    if (HasFatalFailure() || IsSkipped()) return;
    constexpr uint32_t kStays = 0x0A170105; // in the middle of the others: stays plugged, counts the scans
    const std::vector<uint32_t> kReset = {0x0A170101, 0x0A170102, 0x0A170103, 0x0A170104,
                                          0x0A170106, 0x0A170107, 0x0A170108, 0x0A170109};
    // Every hub counts the scans that read it, so that the reset can wait until a scan has read them all.
    std::map<uint32_t, std::shared_ptr<ScanCountingHub>> counters;
    const auto counting = [&](uint32_t serial) {
        return [&counters, serial](hubemu::HubEmulator& emu) {
            auto counter = std::make_shared<ScanCountingHub>(emu);
            counters[serial] = counter;
            return counter;
        };
    };
    plug(hubemu::HubProfile::goldfinch(kStays), 2, counting(kStays));
    const std::shared_ptr<ScanCountingHub> scans = counters.at(kStays);
    std::map<uint32_t, Hub*> before;
    uint8_t portNumber = 3;
    for (auto it = kReset.rbegin(); it != kReset.rend(); ++it)
        before[*it] = &plug(hubemu::HubProfile::goldfinch(*it), portNumber++, counting(*it));
    startServiceWith([](uint16_t httpPort) {
        return R"({"httpServer":{"enable":true,"address":"127.0.0.1","port":)" + std::to_string(httpPort) +
               R"(},"httpsServer":{"enable":false},)"
               // The hubs' state reads may take their time on a loaded machine: a snapshot waits for
               // each far longer than its usual 5 s, so all nine are listed however slow their reads are.
               R"("pollingRates":{"corvantaDevicesState":200,"devices":3600000,"helixwork":8000,)"
               R"("corvantaDevicesStateLimit":600000}})";
    });
    if (HasFatalFailure()) return;
    std::vector<uint32_t> all = kReset;
    all.push_back(kStays);
    all = sorted(all);
    ASSERT_TRUE(eventually([&] { return devices() == all && states() == all; }, 120s)) << "all hubs joined\n"
                                                                                       << service->output();

    // Right after a scan has read every hub, so that the next one finds the links of all the hubs that
    // left broken. (A reset while a scan was still going through the bus left the hubs it had not read
    // yet to that scan, the ones it had read to the next, and some of them then joined a scan later.)
    std::map<uint32_t, size_t> readsBefore;
    for (const auto& [serial, counter] : counters)
        readsBefore[serial] = counter->reads();
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(counters.begin(), counters.end(),
                               [&](const auto& c) { return c.second->reads() > readsBefore.at(c.first); });
        },
        60s))
        << "a scan reads every hub";
    for (const uint32_t serial : kReset)
        unplug(*before.at(serial));
    portNumber = 20;
    for (const uint32_t serial : kReset)
        plug(hubemu::HubProfile::goldfinch(serial), portNumber++);
    const size_t scansAtReset = scans->reads();
    const size_t outputAtReset = service->output().size();

    size_t scansAtReturn = 0;
    ASSERT_TRUE(eventually(
        [&] {
            for (const uint32_t serial : kReset)
                if (!answers(serial)) return false;
            scansAtReturn = scans->reads();
            return true;
        },
        120s))
        << service->output().substr(outputAtReset);
    // The scans the service asked for because a hub's former links had closed; the one scan more is the
    // one of the period that found the hubs gone and back.
    const size_t requested =
        occurrences(service->output(), "Scanning before the period is over", outputAtReset);
    EXPECT_LE(scansAtReturn - scansAtReset, requested + 1)
        << "a hub waited for a later scan after its former links had closed\n"
        << service->output().substr(outputAtReset);

    ASSERT_TRUE(eventually([&] { return sorted(devices()) == all && sorted(states()) == all; }, 60s))
        << service->output().substr(outputAtReset);
    EXPECT_EQ(devices(), all);
    EXPECT_EQ(states(), all);
}

} // namespace
} // namespace servicetest
