// A device's waiting line, through the manager to an emulated hub on a faked USB device: requests wait for
// their turn in the service and never at the device, so that each one the device is sent has the whole of
// its answer time there; a quick device serves many callers at once, and the exchanges of a hub-state
// read take their turns among the requests.

#include "ManagerTestSupport.h"
#include "module/SystemClass.h"

#include <future>
#include <map>

using namespace managertest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kSystemClass = 3;
constexpr uint8_t kSerialOption = 9;

class DeviceLine : public ManagerOverUsb {
protected:
    void SetUp() override {
        ManagerOverUsb::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        hub = &plug(hubemu::kModelGoldfinch, 0x0A170001, 2);
        manager->start();
        ASSERT_TRUE(eventually([&] { return listed(hub->serial()); }));
        // The line has timed a turn (a new client's first does not count): it knows the device's pace, and
        // lets in by it.
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(readSerial().error, oErrNone);
    }

    HelixManager::ExecuteResult_t readSerial() {
        return manager->getUEI(operation(hub->serial(), kSystemClass, 0, kSerialOption, 4));
    }

    // The hub's requests for its serial number so far.
    size_t askedForSerial() const {
        const auto packets = hub->emu->received();
        return static_cast<size_t>(std::count_if(packets.begin(), packets.end(), [](const hubemu::Packet& p) {
            return p.data.size() >= 2 && p.data[0] == kSystemClass && p.data[1] == (kSerialOption | 0x40);
        }));
    }

    // The hub answers every request after 600 ms from now on; the manager has learnt so from one answer.
    void makeSlow() {
        hub->emu->changeFaults([](hubemu::Faults& f) { f.replyDelay = 600ms; });
        ASSERT_TRUE(eventually([&] { return readSerial().error == oErrNone; }, 60s));
    }

    // Reads until it has `values` values or a reply that is neither a value nor busy; waits a moment
    // after busy, as a caller told busy should. Counts the results by code.
    std::map<oErr, size_t> readValues(size_t values) {
        std::map<oErr, size_t> results;
        while (results[oErrNone] < values) {
            const auto result = readSerial();
            ++results[result.error];
            if (result.error == oErrBusy)
                std::this_thread::sleep_for(100ms);
            else if (result.error != oErrNone || boost::get<uint32_t>(result.value) != hub->serial())
                break;
        }
        return results;
    }

    Hub* hub = nullptr;
};

std::string describe(const std::map<oErr, size_t>& results) {
    std::string text;
    for (const auto& [code, count] : results)
        text += std::to_string(code) + " x" + std::to_string(count) + "; ";
    return text;
}

std::map<oErr, size_t> merged(std::vector<std::future<std::map<oErr, size_t>>>& callers) {
    std::map<oErr, size_t> all;
    for (auto& caller : callers) {
        if (caller.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "a caller did not finish";
            continue;
        }
        for (const auto& [code, count] : caller.get())
            all[code] += count;
    }
    return all;
}

// A quick device whose requests may wait for their turn far longer than the usual second: the admission is
// decided by time, so it lets many callers wait even where a loaded machine makes every turn slow.
class QuickDeviceLine : public DeviceLine {
protected:
    QuickDeviceLine() { share.wait = 10s; }
};

// Forty callers at once on a quick device: each would wait for its turn only a fraction of its wait, so
// every read has its value and none is refused as busy (a line bounded by a number of places would refuse
// most of them however quick the device).
TEST_F(QuickDeviceLine, ManyCallersOfAQuickDeviceAllGetItsValue) {
    constexpr size_t kCallers = 40, kReads = 10;
    std::vector<std::future<std::map<oErr, size_t>>> callers;
    for (size_t i = 0; i < kCallers; ++i)
        callers.push_back(std::async(std::launch::async, [&] {
            std::map<oErr, size_t> results;
            for (size_t r = 0; r < kReads; ++r)
                ++results[readSerial().error];
            return results;
        }));
    const auto results = merged(callers);
    EXPECT_EQ(results.size(), 1u) << describe(results);
    EXPECT_EQ(results.count(oErrNone) ? results.at(oErrNone) : 0, kCallers * kReads) << describe(results);
}

// Callers of a slow device: the device answers one request at a time, and a request waits for its turn
// before it is sent, so no answer comes after its caller gave up and every request the device receives
// is answered to its caller. Those that could not have their turn in time are told busy.
TEST_F(DeviceLine, EveryRequestASlowDeviceReceivesIsAnsweredToItsCaller) {
    makeSlow();
    if (HasFatalFailure()) return;
    for (const size_t count : {2, 4}) {
        SCOPED_TRACE(std::to_string(count) + " callers");
        constexpr size_t kValuesEach = 2;
        const size_t before = askedForSerial();
        std::vector<std::future<std::map<oErr, size_t>>> callers;
        for (size_t i = 0; i < count; ++i)
            callers.push_back(std::async(std::launch::async, [&] { return readValues(kValuesEach); }));
        const auto results = merged(callers);
        for (const auto& [code, n] : results)
            EXPECT_TRUE(code == oErrNone || code == oErrBusy) << describe(results);
        const size_t values = results.count(oErrNone) ? results.at(oErrNone) : 0;
        EXPECT_EQ(values, count * kValuesEach) << describe(results);
        EXPECT_EQ(askedForSerial() - before, values)
            << "requests reached the device for callers that had gone";
    }
}

// A hub-state read's exchanges take the device's turns too: on a slow device, neither they nor the
// requests beside them wait at the device behind each other, so every one gets its answer.
TEST_F(DeviceLine, HubStateExchangesTakeTheirTurnsAmongRequests) {
    makeSlow();
    if (HasFatalFailure()) return;
    HelixManager::HubReader reader = manager->getHubReaderBySerialNumber(hub->serial());
    ASSERT_TRUE(reader.client && reader.takeTurn);
    const size_t before = askedForSerial();
    auto read = std::async(std::launch::async, [&] {
        Corvanta::Helixwork::SystemClass system;
        system.init(reader.client.get(), 0);
        std::map<oErr, size_t> results;
        for (int i = 0; i < 4; ++i) {
            const auto turn = reader.takeTurn(static_cast<size_t>(4 - i), {});
            if (!turn) {
                ++results[oErrCancel];
                break;
            }
            uint32_t serial = 0;
            ++results[system.getSerialNumber(&serial)];
        }
        return results;
    });
    std::vector<std::future<std::map<oErr, size_t>>> callers;
    for (int i = 0; i < 2; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return readValues(2); }));
    const auto requests = merged(callers);
    ASSERT_EQ(read.wait_for(120s), std::future_status::ready);
    const auto exchanges = read.get();
    EXPECT_EQ(exchanges, (std::map<oErr, size_t>{{oErrNone, 4}})) << describe(exchanges);
    for (const auto& [code, n] : requests)
        EXPECT_TRUE(code == oErrNone || code == oErrBusy) << describe(requests);
    const size_t values = requests.count(oErrNone) ? requests.at(oErrNone) : 0;
    EXPECT_EQ(values, 4u) << describe(requests);
    EXPECT_EQ(askedForSerial() - before, values + 4)
        << "requests reached the device for callers that had gone";
}

// A request waiting for its turn when its hub is unplugged ends at once as for a hub that is not there,
// without waiting for a scan to find the hub gone (none comes here: the manager scans no more) or for its
// wait to run out, and never goes on to the hub.
TEST_F(DeviceLine, RequestWaitingWhenTheHubIsUnpluggedEndsAtOnceAsNoDevice) {
    makeSlow();
    if (HasFatalFailure()) return;
    const auto op = operation(hub->serial(), kSystemClass, 0, kSerialOption, 4);
    const size_t before = askedForSerial();
    std::atomic<bool> runningJoined{false}, waitingJoined{false};
    auto running = std::async(std::launch::async, [&] { return manager->getUEI(op, [&] { runningJoined = true; }); });
    ASSERT_TRUE(eventually([&] { return runningJoined && askedForSerial() > before; }));
    auto waiting = std::async(std::launch::async, [&] { return manager->getUEI(op, [&] { waitingJoined = true; }); });
    ASSERT_TRUE(eventually([&] { return waitingJoined.load(); })) << "the second request joins the line";
    manager->beginStop();
    unplug(*hub);
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    const auto result = waiting.get();
    EXPECT_EQ(result.error, oErrConnection) << result.message;
    EXPECT_EQ(result.message, "No device found with serial number 0x0A170001");
    EXPECT_EQ(askedForSerial(), before + 1) << "the waiting request went on to the unplugged hub";
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
}

} // namespace
