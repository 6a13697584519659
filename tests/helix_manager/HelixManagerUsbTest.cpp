// The device manager end to end: emulated hubs on faked USB devices arrive and leave between scans, UEI
// reads and writes go through pools of client modules on each hub's broker, and a missing, silent or
// unplugged device neither hangs nor crashes the manager.

#include "ManagerTestSupport.h"
#include "HelixManager/HelixPool.h"
#include "module/SystemClass.h"
#include "support/oError.h"
#include "classes/Link.h"

#include <future>

using namespace managertest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kSystem = 3, kPort = 37;

TEST_F(ManagerOverUsb, DevicesArriveAndLeaveBetweenScans) {
    // Found in one scan: they join in ascending serial-number order, whatever the bus order.
    Hub& high = plug(hubemu::kModelStarling, 0x20000002, 2);
    Hub& low = plug(hubemu::kModelGoldfinch, 0x10000001, 3);
    manager->start();
    ASSERT_TRUE(eventually([&] { return manager->getAvailableDevices().size() == 2; }));
    auto devices = manager->getAvailableDevices();
    EXPECT_EQ(serialsOf(devices), (std::vector<uint32_t>{0x10000001, 0x20000002}));
    EXPECT_EQ(devices[0].spec.type, linkTypeUSB);
    EXPECT_EQ(devices[0].spec.model, hubemu::kModelGoldfinch);
    EXPECT_EQ(devices[0].spec.module, low.emu->moduleAddress()) << "the address the device reported";
    EXPECT_EQ(devices[1].spec.model, hubemu::kModelStarling);

    // A later arrival takes its place in serial-number order too.
    Hub& late = plug(hubemu::kModelNuthatch, 0x00000003, 4);
    ASSERT_TRUE(eventually([&] { return listed(late.serial()); }));
    EXPECT_EQ(serialsOf(manager->getAvailableDevices()),
              (std::vector<uint32_t>{0x00000003, 0x10000001, 0x20000002}));

    // A departure takes its pool; the others keep answering.
    unplug(high);
    ASSERT_TRUE(eventually([&] { return !listed(0x20000002); }));
    EXPECT_EQ(serialsOf(manager->getAvailableDevices()), (std::vector<uint32_t>{0x00000003, 0x10000001}));
    auto gone = manager->getUEI(operation(0x20000002, kSystem, 0, 9, 4));
    EXPECT_EQ(gone.error, oErrConnection);
    for (Hub* hub : {&low, &late}) {
        auto read = manager->getUEI(operation(hub->serial(), kSystem, 0, 9, 4));
        ASSERT_EQ(read.error, oErrNone) << read.message;
        EXPECT_EQ(boost::get<uint32_t>(read.value), hub->serial());
    }

    // Plugged in again: a new pool.
    Hub& back = plug(hubemu::kModelStarling, 0x20000002, 5);
    ASSERT_TRUE(eventually([&] { return listed(back.serial()); }));
    auto again = manager->getUEI(operation(back.serial(), kSystem, 0, 8, 2));
    ASSERT_EQ(again.error, oErrNone) << again.message;
    EXPECT_EQ(boost::get<uint8_t>(again.value), hubemu::kModelStarling);

    unplug(low);
    unplug(late);
    unplug(back);
    ASSERT_TRUE(eventually([&] { return manager->getAvailableDevices().empty(); }));
    EXPECT_EQ(sink->count("Accountancy failure"), 0u);
}

// Hubs found in one scan connect side by side. Each hub holds back its answers until four hubs have been
// written to: connects made one after another never get theirs (the first gives up before the second
// hub is contacted). Then every hub joins, and they answer.
TEST_F(ManagerOverUsb, HubsFoundTogetherConnectSideBySide) {
    constexpr uint32_t kHubs = 16;
    constexpr size_t kAtOnce = 4;
    auto gate = std::make_shared<hubemu::ConnectGate>(kAtOnce);
    std::vector<uint32_t> serials;
    for (uint32_t i = 0; i < kHubs; ++i) {
        serials.push_back(0x0A170100 + i);
        plug(hubemu::kModelGoldfinch, serials.back(), static_cast<uint8_t>(2 + i), gate);
    }
    manager->start();
    ASSERT_TRUE(eventually([&] { return gate->isOpen() || sink->count("Failed to connect on construction") > 0; },
                           60s));
    EXPECT_TRUE(gate->isOpen()) << "a connect gave up after " << gate->contactedCount()
                               << " hub(s) had been contacted";
    EXPECT_EQ(sink->count("Failed to connect on construction"), 0u);
    ASSERT_TRUE(eventually([&] { return manager->getAvailableDevices().size() == kHubs; }, 60s));
    auto listed = serialsOf(manager->getAvailableDevices());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, serials);
    for (uint32_t serial : {serials.front(), serials.back()}) {
        auto read = manager->getUEI(operation(serial, kSystem, 0, 9, 4));
        ASSERT_EQ(read.error, oErrNone) << read.message;
        EXPECT_EQ(boost::get<uint32_t>(read.value), serial);
    }
}

TEST_F(ManagerOverUsb, MissingDeviceIsAConnectionError) {
    manager->start();
    const std::string expected = "No device found with serial number 0x0000ABCD";
    auto read = manager->getUEI(operation(0xABCD, kSystem, 0, 9, 4));
    EXPECT_EQ(read.error, oErrConnection);
    EXPECT_EQ(read.message, expected);
    EXPECT_EQ(read.value.which(), 0);
    auto write = manager->setUEI(operation(0xABCD, kPort, 0, 5, 1), 1u);
    EXPECT_EQ(write.error, oErrConnection);
    EXPECT_EQ(write.message, expected);
    auto bytes = manager->setUEI(operation(0xABCD, kSystem, 0, 32, 5), std::vector<uint8_t>{'x'});
    EXPECT_EQ(bytes.error, oErrConnection);
    EXPECT_EQ(bytes.message, expected);
    EXPECT_FALSE(manager->getModuleBySerialNumber(0xABCD));
    EXPECT_EQ(sink->count("Failed to get device 0000ABCD from pool"), 1u);
}

class ManagerWithOneHub : public ManagerOverUsb {
protected:
    void SetUp() override {
        ManagerOverUsb::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        auto& h = plug(hubemu::kModelGoldfinch, 0x0A170001, 2);
        h.emu->setValue({kSystem, 51, 0}, hubemu::Value::u16(0x1234), hubemu::kGetSet);
        h.emu->setValue({kSystem, 52, 0}, hubemu::Value::array({1, 0, 2, 0, 3, 0, 4, 0, 5, 0}),
                        hubemu::kGetSet);
        hub = &h;
        manager->start();
        ASSERT_TRUE(eventually([&] { return listed(hub->serial()); }));
    }
    _operation_data op(uint8_t command, uint8_t index, uint8_t option, uint32_t valueType) {
        return operation(hub->serial(), command, index, option, valueType);
    }
    // Until it has timed a turn, the device's line lets in only one request beside the one running: two
    // reads teach it the device's pace (whatever they answer: a loaded machine may make a slow hub's answer
    // a time-out, and that turn is timed too).
    void learnPace() {
        for (int i = 0; i < 2; ++i)
            manager->getUEI(op(kSystem, 0, 9, 4));
    }
    Hub* hub = nullptr;
};

// A device whose requests may wait for their turn far longer than the usual second.
class ManagerWithOneHubLongWait : public ManagerWithOneHub {
protected:
    ManagerWithOneHubLongWait() { share.wait = std::chrono::seconds(10); }
};

TEST_F(ManagerWithOneHub, ReadsEachValueType) {
    auto serial = manager->getUEI(op(kSystem, 0, 9, 4));
    ASSERT_EQ(serial.error, oErrNone) << serial.message;
    EXPECT_TRUE(serial.message.empty());
    EXPECT_EQ(boost::get<uint32_t>(serial.value), 0x0A170001u);

    auto enabled = manager->getUEI(op(kPort, 0, 5, 1));
    ASSERT_EQ(enabled.error, oErrNone);
    EXPECT_EQ(boost::get<bool>(enabled.value), true);

    auto model = manager->getUEI(op(kSystem, 0, 8, 2));
    EXPECT_EQ(boost::get<uint8_t>(model.value), hubemu::kModelGoldfinch);

    auto word = manager->getUEI(op(kSystem, 0, 51, 3));
    EXPECT_EQ(boost::get<uint16_t>(word.value), 0x1234);

    auto name = manager->getUEI(op(kSystem, 0, 32, 5));
    const std::vector<uint8_t> stored = hub->emu->value(kSystem, 32)->bytes;
    EXPECT_EQ(boost::get<std::vector<uint8_t>>(name.value), stored);

    auto words = manager->getUEI(op(kSystem, 0, 52, 6));
    EXPECT_EQ(boost::get<std::vector<uint16_t>>(words.value), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    auto longs = manager->getUEI(op(kSystem, 0, 52, 7));
    EXPECT_EQ(boost::get<std::vector<uint32_t>>(longs.value), (std::vector<uint32_t>{0x00020001, 0x00040003}))
        << "10 bytes give two 32-bit values";

    auto call = manager->getUEI(op(kSystem, 0, 10, 0));
    EXPECT_EQ(call.error, oErrNone);
    EXPECT_EQ(call.value.which(), 0);
}

TEST_F(ManagerWithOneHub, DeviceErrorsCarryTheirDescription) {
    hubemu::Faults faults;
    faults.entityError = hubemu::EntityError{kPort, 2, std::nullopt, hubemu::kCodeRange};
    hub->emu->setFaults(faults);
    auto read = manager->getUEI(op(kPort, 2, 5, 2));
    EXPECT_EQ(read.error, oErrRange);
    EXPECT_EQ(read.message, oError_GetErrorDescription(oErrRange));
    EXPECT_EQ(read.value.which(), 0);
    auto write = manager->setUEI(op(kPort, 2, 5, 2), 1u);
    EXPECT_EQ(write.error, oErrRange);
    EXPECT_EQ(write.message, oError_GetErrorDescription(oErrRange));
    auto fine = manager->setUEI(op(kPort, 1, 5, 2), 1u);
    EXPECT_EQ(fine.error, oErrNone);
    EXPECT_TRUE(fine.message.empty());
}

TEST_F(ManagerWithOneHub, WritesSendTheValueOfTheirType) {
    struct Case {
        uint8_t command, index, option;
        uint32_t valueType;
        unsigned value;
        uint32_t stored;
    };
    const Case cases[] = {
        {kPort, 1, 5, 1, 2, 1},                // a boolean 2 is sent as 1
        {kPort, 1, 5, 1, 0, 0},                //
        {kPort, 2, 5, 2, 300, 44},             // 8 bits: 300 sends 44
        {kSystem, 0, 51, 3, 0x12ABCD, 0xABCD}, // 16 bits
        {kPort, 0, 22, 4, 0xFEDCBA98, 0xFEDCBA98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("value type " + std::to_string(c.valueType) + " value " + std::to_string(c.value));
        auto result = manager->setUEI(op(c.command, c.index, c.option, c.valueType), c.value);
        ASSERT_EQ(result.error, oErrNone) << result.message;
        EXPECT_TRUE(result.values.empty());
        EXPECT_EQ(hub->emu->value(c.command, c.option, c.index)->number, c.stored);
    }
    auto call = manager->setUEI(op(kSystem, 0, 10, 0), 12345u);
    EXPECT_EQ(call.error, oErrNone);
}

// The link takes at most 128 packets (3072 bytes) of a byte-array reply: a 4095-byte value is refused,
// and the rest of its reply never passes for the answer to the next read of the value.
TEST_F(ManagerWithOneHub, CutOffReplyNeverAnswersTheNextRead) {
    constexpr uint8_t kLong = 53;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        hub->emu->setValue({kSystem, kLong, 0}, hubemu::Value::array(std::vector<uint8_t>(4095, 0xEE)),
                           hubemu::kGetSet);
        auto cut = manager->getUEI(op(kSystem, 0, kLong, 5));
        EXPECT_EQ(cut.error, oErrOverrun) << cut.message;
        EXPECT_EQ(cut.value.which(), 0);

        const std::vector<uint8_t> shortValue{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        hub->emu->setValue({kSystem, kLong, 0}, hubemu::Value::array(shortValue), hubemu::kGetSet);
        auto read = manager->getUEI(op(kSystem, 0, kLong, 5));
        ASSERT_EQ(read.error, oErrNone) << read.message;
        EXPECT_EQ(boost::get<std::vector<uint8_t>>(read.value), shortValue);
    }
}

TEST_F(ManagerWithOneHub, ByteWritesUpTo23Bytes) {
    const std::vector<uint8_t> longest(23, 'a');
    auto sent = manager->setUEI(op(kSystem, 0, 32, 5), longest);
    ASSERT_EQ(sent.error, oErrNone) << sent.message;
    EXPECT_EQ(hub->emu->value(kSystem, 32)->bytes, longest);

    const size_t before = hub->emu->received().size();
    auto refused = manager->setUEI(op(kSystem, 0, 32, 5), std::vector<uint8_t>(24, 'b'));
    EXPECT_EQ(refused.error, oErrIndexRange);
    EXPECT_EQ(refused.message, "Multibyte payloads are limited to 23 bytes.");
    EXPECT_EQ(hub->emu->received().size(), before) << "nothing reached the device";
    EXPECT_EQ(hub->emu->value(kSystem, 32)->bytes, longest);

    // Any list type sends the bytes unchanged.
    auto asList = manager->setUEI(op(kSystem, 0, 32, 7), std::vector<uint8_t>{'x', 'y', 'z'});
    ASSERT_EQ(asList.error, oErrNone);
    EXPECT_EQ(hub->emu->value(kSystem, 32)->bytes, (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST_F(ManagerWithOneHub, ValueTypesThatDoNotFitAreInternalErrors) {
    const std::string message = "Internal error, incorrect data type specified";
    for (uint32_t type : {5u, 6u, 7u, 8u, 1000u}) {
        auto r = manager->setUEI(op(kPort, 0, 5, type), 1u);
        EXPECT_EQ(r.error, oErrUnknown) << type;
        EXPECT_EQ(r.message, message);
    }
    for (uint32_t type : {0u, 1u, 4u, 8u}) {
        auto r = manager->setUEI(op(kSystem, 0, 32, type), std::vector<uint8_t>{'q'});
        EXPECT_EQ(r.error, oErrUnknown) << type;
        EXPECT_EQ(r.message, message);
    }
    EXPECT_NE(hub->emu->value(kSystem, 32)->bytes, (std::vector<uint8_t>{'q'}));
    // A read of no known type reads nothing, and says so.
    auto read = manager->getUEI(op(kSystem, 0, 9, 8));
    EXPECT_EQ(read.error, oErrUnknown);
    EXPECT_EQ(read.message, message);
    EXPECT_EQ(read.value.which(), 0);
}

TEST_F(ManagerWithOneHub, ConcurrentClaimsUseSeparateClientsAndFreeOnesAreReused) {
    auto first = manager->getModuleBySerialNumber(hub->serial());
    auto second = manager->getModuleBySerialNumber(hub->serial());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second) << "a claimed client is not handed out again";
    Corvanta::Helixwork::Module* firstModule = first.get();
    first.reset();
    second.reset();
    auto third = manager->getModuleBySerialNumber(hub->serial());
    EXPECT_EQ(third.get(), firstModule) << "the first free client";

    // A held client still works, also while others read through the manager.
    learnPace();
    Corvanta::Helixwork::SystemClass system;
    system.init(third.get(), 0);
    std::vector<std::future<bool>> readers;
    for (int t = 0; t < 6; ++t)
        readers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 15; ++i) {
                auto r = manager->getUEI(op(kSystem, 0, 9, 4));
                if (r.error != oErrNone || boost::get<uint32_t>(r.value) != hub->serial()) return false;
            }
            return true;
        }));
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), oErrNone);
    EXPECT_EQ(serial, hub->serial());
    for (auto& r : readers)
        EXPECT_TRUE(r.get());
}

TEST_F(ManagerWithOneHub, UnpluggedWhileAClientIsHeld) {
    auto held = manager->getModuleBySerialNumber(hub->serial());
    ASSERT_TRUE(held);
    unplug(*hub);
    ASSERT_TRUE(eventually([&] { return !listed(0x0A170001); }));
    // The pool is gone; its client lives on with its holder, and a request on it ends instead of hanging.
    // (Its result is not checked: once the broker's port is free, anything on this machine may take it.)
    auto request = std::async(std::launch::async, [&] {
        Corvanta::Helixwork::SystemClass system;
        system.init(held.get(), 0);
        uint32_t serial = 0;
        return system.getSerialNumber(&serial);
    });
    EXPECT_EQ(request.wait_for(30s), std::future_status::ready);
    request.wait();
    held.reset();
    EXPECT_EQ(manager->getUEI(op(kSystem, 0, 9, 4)).error, oErrConnection);
    EXPECT_TRUE(manager->getAvailableDevices().empty());
}

TEST_F(ManagerWithOneHub, SilentDeviceHoldsNoLockWhileARequestWaits) {
    Hub& other = plug(hubemu::kModelNuthatch, 0x0A240003, 3);
    ASSERT_TRUE(eventually([&] { return listed(other.serial()); }));
    // Free clients exist on both, so no read below needs a new connection.
    ASSERT_EQ(manager->getUEI(op(kSystem, 0, 9, 4)).error, oErrNone);
    ASSERT_EQ(manager->getUEI(operation(other.serial(), kSystem, 0, 9, 4)).error, oErrNone);

    hubemu::Faults faults;
    faults.silent = true;
    hub->emu->setFaults(faults);
    auto asked = [&] {
        const auto packets = hub->emu->received();
        return std::count_if(packets.begin(), packets.end(), [](const hubemu::Packet& p) {
            return p.data.size() >= 2 && p.data[0] == kSystem && p.data[1] == (9 | 0x40);
        });
    };
    const auto before = asked();
    auto waiting = std::async(std::launch::async, [&] { return manager->getUEI(op(kSystem, 0, 9, 4)); });
    ASSERT_TRUE(eventually([&] { return asked() > before; })) << "the read waits on the device";
    auto otherRead = manager->getUEI(operation(other.serial(), kSystem, 0, 9, 4));
    EXPECT_EQ(otherRead.error, oErrNone);
    EXPECT_EQ(manager->getAvailableDevices().size(), 2u);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the other device answered meanwhile";

    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "a silent device must not hang a read";
    auto silent = waiting.get();
    EXPECT_NE(silent.error, oErrNone);
    EXPECT_FALSE(silent.message.empty());
}

// A client connects to the device's broker without asking the device anything: a read on a silent device
// that needs a new client ends with the device's time-out, never as a device that is missing.
TEST_F(ManagerWithOneHub, SilentDeviceReadIsATimeoutNeverAMissingDevice) {
    auto held = manager->getModuleBySerialNumber(hub->serial()); // the one client there is
    ASSERT_TRUE(held);
    hubemu::Faults faults;
    faults.silent = true;
    hub->emu->setFaults(faults);
    auto read = std::async(std::launch::async, [&] { return manager->getUEI(op(kSystem, 0, 9, 4)); });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "a read on a silent device ends";
    auto result = read.get();
    EXPECT_EQ(result.error, oErrTimeout) << result.message;
    EXPECT_EQ(result.message, oError_GetErrorDescription(oErrTimeout));
    EXPECT_EQ(sink->count("Failed to create client"), 0u);

    // Once it answers again (and its broker has given up the last silent request) it is read again.
    hub->emu->clearFaults();
    EXPECT_TRUE(eventually([&] { return manager->getUEI(op(kSystem, 0, 9, 4)).error == oErrNone; }));
}

// A silent device holds few requests: the one at the device ends with its time-out, those waiting behind
// it are refused as busy once their wait runs out (or at once, when they could not have had their turn
// in time), and another device answers meanwhile.
TEST_F(ManagerWithOneHub, ShareOfASilentDeviceIsBoundedAndBusyIsToldApart) {
    Hub& other = plug(hubemu::kModelNuthatch, 0x0A240003, 3);
    ASSERT_TRUE(eventually([&] { return listed(other.serial()); }));
    hubemu::Faults faults;
    faults.silent = true;
    hub->emu->setFaults(faults);
    const size_t before = hub->emu->received().size();
    std::vector<std::future<HelixManager::ExecuteResult_t>> reads;
    for (int i = 0; i < 16; ++i)
        reads.push_back(std::async(std::launch::async, [&] { return manager->getUEI(op(kSystem, 0, 9, 4)); }));
    ASSERT_TRUE(eventually([&] { return hub->emu->received().size() > before; })) << "the reads reach the device";
    auto otherRead = manager->getUEI(operation(other.serial(), kSystem, 0, 9, 4));
    EXPECT_EQ(otherRead.error, oErrNone) << otherRead.message;

    size_t busy = 0;
    for (auto& read : reads) {
        ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
        const auto result = read.get();
        EXPECT_TRUE(result.error == oErrBusy || result.error == oErrTimeout) << result.error << " " << result.message;
        if (result.error == oErrBusy) {
            ++busy;
            EXPECT_EQ(result.message,
                      "The device with serial number 0x0A170001 is busy: too many requests are waiting for it");
        }
    }
    EXPECT_GE(busy, 16u - 4u) << "one or two reach the device, the rest are refused";
}

// Requests whose callers give them up while they wait for their turn (their clients left, or the service
// stops) never reach the device: they leave the line, and a turn handed to one goes on at once to the next
// in line, instead of to an exchange whose answer nobody reads.
TEST_F(ManagerWithOneHubLongWait, RequestsGivenUpWhileWaitingNeverReachTheDevice) {
    constexpr size_t kReads = 6;
    // Each answer holds its request's turn a while, but less than a waiting request waits for one; the
    // line knows so, and lets them all wait.
    hubemu::Faults faults;
    faults.replyDelay = 600ms;
    hub->emu->setFaults(faults);
    learnPace();
    auto asked = [&] {
        const auto packets = hub->emu->received();
        return static_cast<size_t>(std::count_if(packets.begin(), packets.end(), [](const hubemu::Packet& p) {
            return p.data.size() >= 2 && p.data[0] == kSystem && p.data[1] == (9 | 0x40);
        }));
    };
    const size_t before = asked();
    std::atomic<bool> givenUp{false};
    std::vector<std::future<HelixManager::ExecuteResult_t>> reads;
    for (size_t i = 0; i < kReads; ++i)
        reads.push_back(std::async(std::launch::async, [&] {
            tRequestsGivenUp = &givenUp;
            return manager->getUEI(op(kSystem, 0, 9, 4));
        }));
    ASSERT_TRUE(eventually([&] { return asked() > before; })) << "the first read reaches the device";
    givenUp = true;

    size_t withdrawn = 0;
    for (auto& read : reads) {
        ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
        const auto result = read.get();
        if (result.error != oErrCancel) continue;
        ++withdrawn;
        EXPECT_EQ(result.message,
                  "The request was given up before it reached the device with serial number 0x0A170001");
    }
    EXPECT_LE(asked() - before, share.quickTurns)
        << "only requests that had their turn before they were given up reached the device";
    EXPECT_GE(withdrawn, kReads - share.quickTurns);
    // The device's share is free again.
    EXPECT_EQ(manager->getUEI(op(kSystem, 0, 9, 4)).error, oErrNone);
}

// The device's links close on the manager's own thread for that, outside the manager's lock: however
// long closing takes (here a client's stream callback holds it up), another device's read goes on, and
// lost() returns at once.
TEST_F(ManagerWithOneHub, ClosingALostDeviceHoldsUpNoOtherDevice) {
    Hub& other = plug(hubemu::kModelNuthatch, 0x0A240003, 3);
    ASSERT_TRUE(eventually([&] { return listed(other.serial()); }));
    hub->emu->setHeartbeatInterval(50ms); // the broker passes stream samples on at heartbeats
    std::promise<void> entered, open;
    struct Gate {
        std::promise<void>* entered;
        std::shared_future<void> open;
        std::atomic<bool> first{true};
    } gate{&entered, open.get_future().share()};
    {
        auto client = manager->getModuleBySerialNumber(hub->serial());
        ASSERT_TRUE(client);
        ASSERT_EQ(client->getLink()->registerStreamCallback(
                      client->getModuleAddress(), kPort, 0xFF, 3, true,
                      [](const oPacket*, void* reference) {
                          auto* g = static_cast<Gate*>(reference);
                          if (g->first.exchange(false)) g->entered->set_value();
                          g->open.wait();
                          return oErrNone;
                      },
                      &gate),
                  oErrNone);
        const uint8_t module = hub->emu->moduleAddress();
        hub->emu->injectPacket(hubemu::Packet(module, {kPort, 1, 3 | 0x40, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0x12, 0x34, 0}));
        ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready) << "the callback runs";
    } // released: the client waits in the pool, its callback still running

    const linkSpec spec = hub->usbLink();
    auto losing = std::async(std::launch::async, [&] { manager->lost(spec); });
    auto otherRead =
        std::async(std::launch::async, [&] { return manager->getUEI(operation(other.serial(), kSystem, 0, 9, 4)); });
    const bool readEnded = otherRead.wait_for(10s) == std::future_status::ready;
    const bool lostReturned = losing.wait_for(10s) == std::future_status::ready;
    open.set_value();
    EXPECT_TRUE(readEnded) << "another device's read waited while the lost device's links closed";
    EXPECT_TRUE(lostReturned) << "lost() waited for the links to close";
    EXPECT_EQ(otherRead.get().error, oErrNone);
    losing.get();
    EXPECT_FALSE(listed(hub->serial()));
    manager.reset(); // the callback's link has closed before the gate goes
}

// A request for a device unplugged a moment ago, before any scan has noticed, is answered at once as one
// that is missing: its USB link has failed, so no new client is connected to ask it (which used to take
// seconds of unanswered pings before it failed all the same).
TEST_F(ManagerWithOneHub, UnpluggedDeviceIsMissingAtOnceBeforeTheScanNotices) {
    ASSERT_EQ(manager->getUEI(op(kSystem, 0, 9, 4)).error, oErrNone);
    manager->stop(); // no scan notices the unplug
    auto held = manager->getModuleBySerialNumber(hub->serial()); // so a read would need a new client
    ASSERT_TRUE(held);
    unplug(*hub);
    // The device's USB link sees it gone once its pending transfer fails, a moment later (on a loaded
    // machine, after a read made at once has already connected a client).
    const linkSpec spec = hub->usbLink();
    ASSERT_TRUE(eventually([&] { return manager->stale(spec); })) << "the device's USB link sees it gone";
    const size_t clientsBefore = sink->count("Creating client");
    auto read = std::async(std::launch::async, [&] { return manager->getUEI(op(kSystem, 0, 9, 4)); });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
    const auto result = read.get();
    EXPECT_EQ(result.error, oErrConnection);
    EXPECT_EQ(result.message, "No device found with serial number 0x0A170001");
    EXPECT_EQ(sink->count("Creating client"), clientsBefore) << "a client was connected to a device that is gone";
}

// A device lost while a request still uses its pool (plugged in again, or rebooted) is not opened a
// second time beside the old pool: it joins again, at the first try, once the old pool has closed.
TEST_F(ManagerWithOneHub, DeviceLostWhileARequestRunsJoinsAgainOnceItsOldPoolClosed) {
    hubemu::Faults faults;
    faults.silent = true;
    hub->emu->setFaults(faults);
    const size_t before = hub->emu->received().size();
    auto read = std::async(std::launch::async, [&] { return manager->getUEI(op(kSystem, 0, 9, 4)); });
    ASSERT_TRUE(eventually([&] { return hub->emu->received().size() > before; })) << "the read is under way";

    const linkSpec spec = hub->usbLink();
    manager->lost(spec);
    hub->emu->clearFaults();
    EXPECT_FALSE(listed(hub->serial()));
    ASSERT_TRUE(eventually([&] { return manager->gained(spec); }, 60s)) << "joins again";
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
    EXPECT_NE(read.get().error, oErrNone);
    EXPECT_EQ(sink->count("Failed to connect on construction"), 0u) << "opened beside its old pool";
    EXPECT_EQ(serialsOf(manager->getAvailableDevices()), (std::vector<uint32_t>{hub->serial()}));
    auto again = manager->getUEI(op(kSystem, 0, 9, 4));
    EXPECT_EQ(again.error, oErrNone) << again.message;
}

// A device lost while a hub-state read holds its pool (plugged in again, or rebooted) is refused while
// that pool is held, and joins as soon as the read has let go and the pool has closed: the manager asks
// its poller for a scan then, instead of leaving the device to the next period (an hour here).
TEST_F(ManagerOverUsb, DeviceRefusedWhileAStateReadHoldsItsFormerPoolJoinsOnceThatPoolHasClosed) {
    config->pollingRates.helixwork = 3600 * 1000;
    manager = std::make_unique<HelixManager>(config);
    Hub& hub = plug(hubemu::kModelGoldfinch, 0x0A170001, 2);
    manager->start(); // its first scan is an hour away
    const linkSpec spec = hub.usbLink();
    ASSERT_TRUE(manager->gained(spec));
    auto stateRead = manager->getModuleBySerialNumber(hub.serial());
    ASSERT_TRUE(stateRead);

    manager->lost(spec);
    EXPECT_FALSE(manager->gained(spec)) << "opened beside its former pool";
    EXPECT_FALSE(listed(hub.serial()));
    stateRead.reset();
    EXPECT_TRUE(eventually([&] { return listed(hub.serial()); }, 60s)) << "it waited for the next period";
    const auto read = manager->getUEI(operation(hub.serial(), kSystem, 0, 9, 4));
    EXPECT_EQ(read.error, oErrNone) << read.message;
    EXPECT_EQ(sink->count("Failed to connect on construction"), 0u);
}

TEST_F(ManagerOverUsb, DeviceThatCannotConnectIsRetriedEveryScanAndNeverLost) {
    Hub& good = plug(hubemu::kModelGoldfinch, 0x0A170001, 2);
    Hub& mute = plug(hubemu::kModelStarling, 0x0A190002, 3);
    hubemu::Faults faults;
    faults.silent = true;
    mute.emu->setFaults(faults);
    manager->start();
    ASSERT_TRUE(eventually([&] { return listed(good.serial()); }));
    ASSERT_TRUE(eventually([&] { return sink->count("Exception in _managePool_newDevice") >= 2; }, 60s))
        << "offered again after a failed connect";
    EXPECT_GE(sink->count("Failed to connect on construction"), 2u);
    EXPECT_FALSE(listed(mute.serial()));
    auto read = manager->getUEI(operation(good.serial(), kSystem, 0, 9, 4));
    EXPECT_EQ(read.error, oErrNone) << "the connected device keeps working";

    // Once it answers, the next offer connects it.
    mute.emu->clearFaults();
    ASSERT_TRUE(eventually([&] { return listed(mute.serial()); }, 60s));
    unplug(mute);
    ASSERT_TRUE(eventually([&] { return !listed(mute.serial()); }));
    EXPECT_EQ(sink->count("Accountancy failure"), 0u) << "never reported lost without a pool";
}

TEST_F(ManagerOverUsb, LifecycleWithoutDevices) {
    manager->stop(); // never started: returns at once
    EXPECT_EQ(sink->count("Stopping"), 1u);
    EXPECT_EQ(sink->count("Stopped"), 0u);
    manager->start();
    manager->start();
    EXPECT_EQ(sink->count("Thread already started."), 1u);
    manager->stop();
    EXPECT_EQ(sink->count("Stopped"), 1u);
    manager->stop();
    EXPECT_EQ(sink->count("Stopped"), 1u) << "nothing left to stop";

    // Started again, it finds devices again.
    Hub& hub = plug(hubemu::kModelNuthatch, 0x0A240003, 2);
    manager->start();
    EXPECT_TRUE(eventually([&] { return listed(hub.serial()); }));
}

// A stop wakes the poller's sleep instead of waiting out the period; a period of 0 runs at the pollers'
// minimum and says so once.
TEST_F(ManagerOverUsb, StopWakesTheScanSleepAndAZeroPeriodIsFloored) {
    config->pollingRates.helixwork = 3600 * 1000;
    manager = std::make_unique<HelixManager>(config);
    manager->start();
    ASSERT_TRUE(eventually([&] { return sink->count("Started") == 1; })) << "the poller sleeps";
    auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waited for the hour's sleep";
    EXPECT_EQ(sink->count("Exited"), 1u);

    config->pollingRates.helixwork = 0;
    manager = std::make_unique<HelixManager>(config);
    manager->start();
    Hub& hub = plug(hubemu::kModelNuthatch, 0x0A240003, 2);
    ASSERT_TRUE(eventually([&] { return listed(hub.serial()); })) << "it scans";
    manager->stop();
    EXPECT_EQ(sink->count("Polling period of 0 ms is too short, polling every 1 ms instead"), 1u);
}

// A hub plugged in again (or rebooted) between two scans keeps its serial number, so the scan alone sees
// no change, but the links opened for it lead nowhere: the manager finds out and rebuilds its pool.
TEST_F(ManagerOverUsb, HubPluggedInAgainBetweenScansAnswersAgain) {
    // The scans run on the real USB discovery, but never while the test holds the gate.
    std::mutex gate;
    HotplugRunFlag running;
    std::thread poller([&] {
        helixworkPoller(*manager, running, 20ms, [&](std::list<linkSpec>* found) {
            std::lock_guard scanning(gate);
            return Corvanta::Helixwork::Link::sDiscover(linkTypeUSB, found,
                                                        Corvanta::Helixwork::oETHER_LOOPBACK_INTERFACE);
        });
    });
    struct StopPoller {
        HotplugRunFlag& running;
        std::thread& poller;
        ~StopPoller() {
            running = false;
            poller.join();
        }
    } stopPoller{running, poller};

    Hub& before = plug(hubemu::kModelGoldfinch, 0x0A170001, 2);
    ASSERT_TRUE(eventually([&] { return listed(before.serial()); }));
    ASSERT_EQ(manager->getUEI(operation(before.serial(), kSystem, 0, 9, 4)).error, oErrNone);
    {
        std::lock_guard noScan(gate);
        unplug(before);
        Hub& after = plug(hubemu::kModelGoldfinch, 0x0A170001, 3);
        after.emu->setValue({kSystem, 8, 0}, hubemu::Value::u8(hubemu::kModelGoldfinch));
    }
    auto answers = [&] {
        auto read = manager->getUEI(operation(0x0A170001, kSystem, 0, 9, 4));
        return read.error == oErrNone && boost::get<uint32_t>(read.value) == 0x0A170001u;
    };
    EXPECT_TRUE(eventually(answers)) << "the pool of the device that went away was never rebuilt";
    EXPECT_EQ(serialsOf(manager->getAvailableDevices()), (std::vector<uint32_t>{0x0A170001}));
}

// A hub that is slow to connect holds up nobody else: while its connect runs, the other hub answers,
// and a request for the connecting hub gets at once the error of a hub without a pool.
TEST_F(ManagerWithOneHub, ConnectingHubDelaysOnlyItself) {
    manager->stop(); // the connect below is the only one
    Hub& mute = plug(hubemu::kModelStarling, 0x0A190002, 3);
    hubemu::Faults faults;
    faults.silent = true;
    mute.emu->setFaults(faults);
    const linkSpec spec = mute.usbLink();
    auto connecting = std::async(std::launch::async, [&] { return manager->gained(spec); });
    ASSERT_TRUE(eventually([&] { return !mute.emu->received().empty(); })) << "its connect has begun";

    auto other = manager->getUEI(op(kSystem, 0, 9, 4));
    EXPECT_EQ(other.error, oErrNone) << other.message;
    auto early = manager->getUEI(operation(mute.serial(), kSystem, 0, 9, 4));
    EXPECT_EQ(early.error, oErrConnection);
    EXPECT_EQ(early.message, "No device found with serial number 0x0A190002");
    EXPECT_FALSE(manager->getModuleBySerialNumber(mute.serial()));
    EXPECT_EQ(serialsOf(manager->getAvailableDevices()), (std::vector<uint32_t>{hub->serial()}));
    EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout) << "all that waited for the connect";

    ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    EXPECT_EQ(serialsOf(manager->getAvailableDevices()), (std::vector<uint32_t>{hub->serial()}));
}

TEST_F(ManagerOverUsb, DelegateCallsDirectly) {
    Hub& hub = plug(hubemu::kModelGoldfinch, 0x0A170001, 2);
    const linkSpec spec = hub.usbLink();
    EXPECT_TRUE(manager->gained(spec));
    EXPECT_TRUE(manager->gained(spec)) << "already there";
    EXPECT_EQ(manager->getAvailableDevices().size(), 1u);
    EXPECT_EQ(sink->count("Adding SN 0A170001 to the pool."), 1u);

    linkSpec absent = spec;
    absent.serialNumber = 0x0BADF00D;
    absent.ipAddress = absent.serialNumber;
    EXPECT_FALSE(manager->gained(absent));
    EXPECT_EQ(manager->getAvailableDevices().size(), 1u);

    // A device that never answers is refused after the link's own time-outs, not waited for.
    Hub& mute = plug(hubemu::kModelStarling, 0x0A190002, 3);
    hubemu::Faults faults;
    faults.silent = true;
    mute.emu->setFaults(faults);
    linkSpec muteSpec = spec;
    muteSpec.serialNumber = mute.serial();
    muteSpec.ipAddress = mute.serial();
    muteSpec.model = hubemu::kModelStarling;
    auto refused = std::async(std::launch::async, [&] { return manager->gained(muteSpec); });
    ASSERT_EQ(refused.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(refused.get());
    EXPECT_EQ(manager->getAvailableDevices().size(), 1u);
    manager->lost(absent);
    EXPECT_EQ(sink->count("Accountancy failure: SN 0BADF00D was lost before this call."), 1u);
    manager->lost(spec);
    EXPECT_TRUE(manager->getAvailableDevices().empty());
}

} // namespace

