// Module and entities over a direct TCP link to an emulated hub: connecting with address adoption,
// the info requests with good and malformed replies, the debug echo, byte-array reads and writes, the
// 32-bit list accessors and values answered from the stream cache.

#include "ModuleTestSupport.h"
#include "PingBudgetDevice.h"
#include "module/Module.h"
#include "module/PortClass.h"
#include "module/StoreClass.h"
#include "module/SystemClass.h"
#include "module/USBSystemClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <unistd.h>

using namespace Corvanta::Helixwork;
using namespace moduletest;
using hubemu::HubProfile;
using hubemu::Packet;
using hubemu::Value;

namespace {

constexpr uint8_t kHubAddress = 6; // the emulator's default module address

class DirectLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub.start());
        ASSERT_EQ(module.connectFromSpec(hub.spec()), oErrNone);
        ASSERT_EQ(module.getModuleAddress(), kHubAddress);
    }
    size_t requestCount() { return hub.emulator.received().size(); }
    // One exchange with the hub: everything the hub sent before its answer is queued on the link by
    // the time it returns, as the hub answers in order over one connection.
    void roundTrip() {
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        ASSERT_EQ(system.getSerialNumber(&serial), oErrNone);
    }

    TcpHub hub{HubProfile::goldfinch()};
    Module module{2, true, hubemu::kModelGoldfinch};
};

// --- connecting -----------------------------------------------------------------------------------

TEST(ModuleConnect, NetworkedModuleAdoptsTheReportedAddress) {
    HubProfile profile = HubProfile::starling();
    profile.setModuleAddress(10);
    TcpHub hub(profile);
    ASSERT_TRUE(hub.start());

    Module networked(2, hubemu::kModelStarling);
    ASSERT_EQ(networked.connectFromSpec(hub.spec()), oErrNone);
    EXPECT_TRUE(networked.isConnected());
    EXPECT_EQ(networked.getModuleAddress(), 10);
    // A second connect of a connected module is refused and changes nothing.
    EXPECT_EQ(networked.connectFromSpec(hub.spec()), oErrBusy);
    EXPECT_TRUE(networked.isConnected());

    uint8_t model = 0;
    SystemClass system;
    system.init(&networked, 0);
    EXPECT_EQ(system.getModel(&model), oErrNone);
    EXPECT_EQ(model, hubemu::kModelStarling);
    EXPECT_EQ(networked.disconnect(), oErrNone);
    EXPECT_FALSE(networked.isConnected());
}

TEST(ModuleConnect, ModuleWithoutNetworkingKeepsItsAddress) {
    HubProfile profile = HubProfile::goldfinch();
    profile.setModuleAddress(10);
    TcpHub hub(profile);
    ASSERT_TRUE(hub.start());

    Module fixed(4, false, hubemu::kModelGoldfinch);
    ASSERT_EQ(fixed.connectFromSpec(hub.spec()), oErrNone);
    EXPECT_EQ(fixed.getModuleAddress(), 4);
    // Switching networking on adopts the address on the next connect.
    EXPECT_EQ(fixed.disconnect(), oErrNone);
    fixed.setNetworkingMode(true);
    EXPECT_EQ(fixed.reconnect(), oErrNone);
    EXPECT_EQ(fixed.getModuleAddress(), 10);
}

TEST(ModuleConnect, DeviceThatNeverTellsItsAddressLeavesTheLinkConnected) {
    PingBudgetDevice device(kHubAddress, 0);
    ASSERT_NE(device.port(), 0);
    Module module(2, hubemu::kModelGoldfinch);
    EXPECT_EQ(module.connectFromSpec(tcpSpec(device.port())), oErrNotReady);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 2);
    EXPECT_EQ(device.pingsSeen(), 4) << "four address questions";
}

TEST(ModuleConnect, UnreachableDeviceGivesTheLinksError) {
    TcpHub hub(HubProfile::goldfinch());
    ASSERT_TRUE(hub.start());
    const linkSpec spec = hub.spec();
    hub.server.stop();
    Module module(2, hubemu::kModelGoldfinch);
    EXPECT_NE(module.connectFromSpec(spec), oErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 2);
}

// --- info requests --------------------------------------------------------------------------------

TEST_F(DirectLink, InfoRequestsReadTheHubsTables) {
    EXPECT_EQ(module.hasUEI(37, 5, 0, 0x40), oErrNone);
    EXPECT_EQ(module.hasUEI(37, 5, 0, 0x80), oErrNone);
    EXPECT_EQ(module.hasUEI(37, 31, 0, 0x80), oErrPermission) << "the data role cannot be set";
    EXPECT_EQ(module.hasUEI(37, 60, 0, 0), oErrInvalidOption);
    EXPECT_EQ(module.hasUEI(37, 5, 30, 0), oErrIndexRange);

    uint8_t count = 0;
    EXPECT_EQ(module.classQuantity(37, &count), oErrNone);
    EXPECT_EQ(count, 6) << "goldfinch has six ports";
    EXPECT_EQ(module.classQuantity(3, &count), oErrNone);
    EXPECT_EQ(count, 1);
}

TEST_F(DirectLink, SubclassAndGroupRequestsCarryTheirResult) {
    hub.emulator.setCommandHandler(0x49, [](hubemu::HubProfile& profile, const Packet& p) {
        // Subclass 2 of class 37 has 3 members in group 9; anything else as the hub would.
        if (p.data.size() == 4 && p.data[1] == 5)
            return std::vector{Packet(profile.moduleAddress, {0x49, 5, p.data[2], p.data[3], 3})};
        // An info reply is known by its command byte alone, whatever address it comes from.
        if (p.data.size() == 4 && p.data[1] == 6)
            return std::vector{
                Packet(static_cast<uint8_t>(profile.moduleAddress + 2), {0x49, 6, p.data[2], p.data[3], 9})};
        return std::vector<Packet>{};
    });
    uint8_t value = 0;
    EXPECT_EQ(module.subClassQuantity(37, 2, &value), oErrNone);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(module.entityGroup(37, 2, &value), oErrNone);
    EXPECT_EQ(value, 9);
}

struct MalformedInfo {
    const char* what;
    std::vector<uint8_t> reply; // data of the hub's answer to a class-quantity request
};

class MalformedInfoReply : public DirectLink, public ::testing::WithParamInterface<MalformedInfo> {};

TEST_P(MalformedInfoReply, ClassQuantityAnswersUnknownWithCountZero) {
    const auto reply = GetParam().reply;
    hub.emulator.setCommandHandler(0x49, [reply](hubemu::HubProfile& profile, const Packet&) {
        return std::vector{Packet(profile.moduleAddress, reply)};
    });
    uint8_t count = 0xFF;
    EXPECT_EQ(module.classQuantity(37, &count), oErrUnknown);
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, MalformedInfoReply,
                         ::testing::Values(MalformedInfo{"five_bytes", {0x49, 4, 37, 6, 0}},
                                           MalformedInfo{"three_bytes", {0x49, 4, 37}},
                                           MalformedInfo{"other_class", {0x49, 4, 38, 6}},
                                           MalformedInfo{"other_request", {0x49, 5, 37, 6}},
                                           MalformedInfo{"error_reply", {0x49, 0x84, 2}}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(DirectLink, SilentHubTimesOutInfoRequests) {
    hub.emulator.setCommandHandler(0x49,
                                   [](hubemu::HubProfile&, const Packet&) { return std::vector<Packet>{}; });
    uint8_t count = 0xFF;
    EXPECT_EQ(module.classQuantity(37, &count), oErrTimeout);
    EXPECT_EQ(count, 0);
}

TEST_F(DirectLink, RefusedFlagsSendNothing) {
    const size_t before = requestCount();
    EXPECT_EQ(module.hasUEI(37, 5, 0, 0xC0), oErrParam);
    EXPECT_EQ(module.hasUEI(37, 5, 0, 0x01), oErrParam);
    EXPECT_EQ(requestCount(), before);
}

TEST_F(DirectLink, DebugEchoComparesTheBytes) {
    const uint8_t bytes[] = {1, 2, 3, 0xFE};
    EXPECT_EQ(module.debug(bytes, sizeof bytes), oErrNone);
    hub.emulator.setCommandHandler(0x17, [](hubemu::HubProfile& profile, const Packet& p) {
        Packet echo(profile.moduleAddress, p.data);
        echo.data.back() ^= 0xFF;
        return std::vector{echo};
    });
    EXPECT_EQ(module.debug(bytes, sizeof bytes), oErrIO);
    hub.emulator.setCommandHandler(0x17, [](hubemu::HubProfile& profile, const Packet& p) {
        Packet echo(profile.moduleAddress, p.data);
        echo.data.pop_back();
        return std::vector{echo};
    });
    EXPECT_EQ(module.debug(bytes, sizeof bytes), oErrIO);
}

// --- typed values ---------------------------------------------------------------------------------

TEST_F(DirectLink, ScalarGetsAndSetsRoundTrip) {
    PortClass port;
    port.init(&module, 0);
    uint32_t limit = 0;
    EXPECT_EQ(port.setCurrentLimit(900'000), oErrNone);
    EXPECT_EQ(port.getCurrentLimit(&limit), oErrNone);
    EXPECT_EQ(limit, 900'000u);

    int32_t voltage = 0;
    hub.emulator.setValue({hubemu::kClassPort, 1, 0}, Value::s32(-1500));
    EXPECT_EQ(port.getVbusVoltage(&voltage), oErrNone);
    EXPECT_EQ(voltage, -1500);

    SystemClass system;
    system.init(&module, 0);
    EXPECT_EQ(system.setLED(7), oErrNone);
    EXPECT_EQ(hub.emulator.value(hubemu::kClassSystem, 4).value().number, 1u)
        << "any non-zero LED value sends 1";
    uint8_t led = 0;
    EXPECT_EQ(system.getLED(&led), oErrNone);
    EXPECT_EQ(led, 1);

    // 16-bit values and subindexed 32-bit values.
    hub.emulator.setValue({hubemu::kClassPort, 50, 0}, Value::u16(0xBEEF), hubemu::kGetSet);
    uint16_t u16 = 0;
    EXPECT_EQ(port.getUEI16(50, &u16), oErrNone);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(port.setUEI16(50, 0x1234), oErrNone);
    EXPECT_EQ(hub.emulator.value(hubemu::kClassPort, 50).value().number, 0x1234u);
    hub.emulator.setValue({hubemu::kClassPort, 51, 0, 2}, Value::u32(0xCAFEF00D), hubemu::kGetSet);
    uint32_t u32 = 0;
    EXPECT_EQ(port.getUEI32(51, 2, &u32), oErrNone);
    EXPECT_EQ(u32, 0xCAFEF00Du);
    EXPECT_EQ(port.setUEI32(51, 2, 7u), oErrNone);
    EXPECT_EQ(port.getUEI32(51, 2, &u32), oErrNone);
    EXPECT_EQ(u32, 7u);

    // A device refusal comes back as its code and leaves the output alone.
    uint8_t role = 0x77;
    EXPECT_EQ(port.setDataHSEnabled(1), oErrInvalidOption);
    hub.emulator.changeFaults([](hubemu::Faults& f) { f.entityError = hubemu::EntityError{37, 0, 31, 13}; });
    EXPECT_EQ(port.getDataRole(&role), oErrRange);
    EXPECT_EQ(role, 0x77);
    // A refusal whose code says "no error" is no success either.
    hub.emulator.changeFaults([](hubemu::Faults& f) { f.entityError = hubemu::EntityError{37, 0, {}, 0}; });
    EXPECT_EQ(port.getDataRole(&role), oErrUnknown);
    EXPECT_EQ(role, 0x77);
    EXPECT_EQ(port.setEnabled(1), oErrUnknown);
    uint8_t name[32];
    uint64_t received = 0;
    EXPECT_EQ(port.getName(name, sizeof name, &received), oErrUnknown);
}

TEST_F(DirectLink, WrongWidthReplyIsNeverTakenForAValue) {
    // A 32-bit answer to an 8-bit getter.
    hub.emulator.setValue({hubemu::kClassPort, 5, 0}, Value::u32(0x01000001));
    PortClass port;
    port.init(&module, 0);
    uint8_t enabled = 0x77;
    EXPECT_NE(port.getEnabled(&enabled), oErrNone);
    EXPECT_EQ(enabled, 0x77);
}

TEST_F(DirectLink, SubindexedStoreOptions) {
    StoreClass store;
    store.init(&module, 1);
    uint8_t locked = 0xFF;
    EXPECT_EQ(store.setSlotLocked(2, 1), oErrNone);
    EXPECT_EQ(store.getSlotLocked(2, &locked), oErrNone);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(store.getSlotLocked(3, &locked), oErrNone);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(store.slotEnable(2), oErrNone);

    const std::string program = "store slot contents that take a few chunks to move across";
    EXPECT_EQ(store.loadSlot(2, reinterpret_cast<const uint8_t*>(program.data()),
                             static_cast<uint16_t>(program.size())),
              oErrNone);
    uint64_t size = 0, capacity = 0;
    EXPECT_EQ(store.getSlotSize(2, &size), oErrNone);
    EXPECT_EQ(size, program.size());
    EXPECT_EQ(store.getSlotCapacity(2, &capacity), oErrNone);
    EXPECT_EQ(capacity, 256u);
    std::vector<uint8_t> back(128);
    uint64_t read = 0;
    EXPECT_EQ(store.unloadSlot(2, back.size(), back.data(), &read), oErrNone);
    EXPECT_EQ(std::string(back.begin(), back.begin() + read), program);
}

// --- byte arrays ----------------------------------------------------------------------------------

std::string thirtyCharacters() {
    std::string s(30, ' ');
    std::iota(s.begin(), s.end(), 'a' - 2);
    return s;
}

TEST_F(DirectLink, ThirtyByteNameArrivesInTwoPackets) {
    const std::string name = thirtyCharacters();
    hub.emulator.setValue({hubemu::kClassPort, 27, 1}, Value::text(name), hubemu::kGetSet);
    PortClass port;
    port.init(&module, 1);
    uint8_t buffer[64] = {};
    uint64_t received = 12345; // the read starts its own count
    ASSERT_EQ(port.getName(buffer, sizeof buffer, &received), oErrNone);
    ASSERT_EQ(received, 30u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), name);

    uint8_t small[20];
    EXPECT_EQ(port.getName(small, sizeof small, &received), oErrMemory);

    // The rest of the refused reply must not leak into the next read of the option.
    roundTrip();
    const std::string other = "0123456789abcdefghijklmnopqrstuvwxyz";
    hub.emulator.setValue({hubemu::kClassPort, 27, 1}, Value::text(other), hubemu::kGetSet);
    ASSERT_EQ(port.getName(buffer, sizeof buffer, &received), oErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), other);
}

TEST_F(DirectLink, ByteArrayWritesAreReadBack) {
    SystemClass system;
    system.init(&module, 0);
    const std::string name = "A hub name long enough for three packets of twenty-four";
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), oErrNone);
    EXPECT_EQ(hub.emulator.value(hubemu::kClassSystem, 32).value().bytes,
              std::vector<uint8_t>(name.begin(), name.end()));
    uint8_t buffer[128];
    uint64_t received = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), oErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), name);

    // An empty name is one packet with no value bytes.
    hub.emulator.setValue({hubemu::kClassSystem, 32, 0}, Value::text(""), hubemu::kGetSet);
    received = 99;
    EXPECT_EQ(system.getName(buffer, sizeof buffer, &received), oErrNone);
    EXPECT_EQ(received, 0u);
}

TEST_F(DirectLink, ThirtyTwoBitListsTravelLeastSignificantByteFirst) {
    hub.emulator.setValue({hubemu::kClassUSBSystem, 6, 0}, Value::array({}), hubemu::kGetSet);
    USBSystemClass usb;
    usb.init(&module, 0);
    const uint32_t modes[] = {0x00000001, 0xA0B0C0D0, 0x12345678};
    ASSERT_EQ(usb.setModeList(modes, 3), oErrNone);
    EXPECT_EQ(hub.emulator.value(hubemu::kClassUSBSystem, 6).value().bytes,
              (std::vector<uint8_t>{1, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0, 0x78, 0x56, 0x34, 0x12}));
    uint32_t back[8] = {};
    uint64_t count = 0;
    ASSERT_EQ(usb.getModeList(back, 8, &count), oErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(back[1], 0xA0B0C0D0u);
    EXPECT_EQ(back[2], 0x12345678u);

    // Ten bytes are no whole number of elements: the count stays in bytes.
    hub.emulator.setValue({hubemu::kClassUSBSystem, 7, 0}, Value::array(std::vector<uint8_t>(10, 1)));
    EXPECT_EQ(usb.getStateList(back, 8, &count), oErrMemory);
    EXPECT_EQ(count, 10u);
    // Two elements do not fit into a list of one.
    EXPECT_EQ(usb.getModeList(back, 1, &count), oErrMemory);

    // Nothing is allocated by the length a caller gives: a read stores only what arrives, and a list
    // longer than any byte array is refused before its elements are touched.
    ASSERT_EQ(usb.getModeList(back, UINT64_MAX / 4, &count), oErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(usb.setModeList(modes, UINT64_MAX / 4), oErrParam);
    EXPECT_EQ(usb.setModeList(modes, 769), oErrParam) << "768 elements fill 128 packets";
}

TEST_F(DirectLink, ByteArrayReplyThatNeverEndsIsCutOff) {
    // Empty chunks that all say "more follow", past the last sequence number a reply can have.
    hub.emulator.setCommandHandler(37, [](hubemu::HubProfile& profile, const Packet& request) {
        std::vector<Packet> chunks;
        for (int i = 0; i < 130; ++i)
            chunks.emplace_back(
                profile.moduleAddress,
                std::vector<uint8_t>{37, 27, uint8_t(request.data[2] & 0x1F), uint8_t((i & 0x7F) | 0x80)});
        return chunks;
    });
    PortClass port;
    port.init(&module, 1);
    uint8_t buffer[64];
    uint64_t received = 0;
    EXPECT_EQ(port.getName(buffer, sizeof buffer, &received), oErrOverrun);
    EXPECT_EQ(received, 0u);
}

// A reply longer than 128 packets starts its sequence numbers again at 0, so its rest looks like the
// answer to the next read of the same value. The read that cuts it off takes the rest off the link, even
// when it comes a little later.
TEST_F(DirectLink, RestOfACutOffReplyNeverAnswersTheNextRead) {
    constexpr uint8_t kNameOption = 27;
    auto chunk = [](uint8_t sequence, bool more, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> data{hubemu::kClassPort, kNameOption, 1};
        data.insert(data.end(), bytes.begin(), bytes.end());
        data.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
        return Packet(kHubAddress, data);
    };
    // The first request gets the first 128 packets of a long name; later ones are answered below.
    std::atomic<int> requests{0};
    hub.emulator.setCommandHandler(hubemu::kClassPort, [&](hubemu::HubProfile&, const Packet&) {
        std::vector<Packet> chunks;
        if (requests++ == 0)
            for (int i = 0; i < 128; ++i)
                chunks.push_back(chunk(static_cast<uint8_t>(i), true, std::vector<uint8_t>(24, 'x')));
        return chunks;
    });
    // The rest (5 packets, numbered 0 to 4) follows once the next request is there or after a pause
    // well inside the link's reply time-out; the next request's own answer comes after it.
    std::thread device([&] {
        ASSERT_TRUE(eventually([&] { return requests.load() >= 1; }));
        const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (requests.load() < 2 && std::chrono::steady_clock::now() < pause)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (uint8_t i = 0; i < 5; ++i)
            hub.emulator.injectPacket(chunk(i, i < 4, std::vector<uint8_t>(24, 'y')));
        ASSERT_TRUE(eventually([&] { return requests.load() >= 2; }));
        hub.emulator.injectPacket(chunk(0, false, {'o', 'k'}));
    });

    PortClass port;
    port.init(&module, 1);
    std::vector<uint8_t> buffer(4096);
    uint64_t received = 0;
    EXPECT_EQ(port.getName(buffer.data(), buffer.size(), &received), oErrOverrun);
    const oErr next = port.getName(buffer.data(), buffer.size(), &received);
    device.join();
    ASSERT_EQ(next, oErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), received), "ok");
}

// --- streamed values ------------------------------------------------------------------------------

TEST_F(DirectLink, StreamedValueIsAnsweredFromTheCache) {
    PortClass port;
    port.init(&module, 3);
    ASSERT_EQ(port.setStreamEnabled(true), oErrNone);
    EXPECT_EQ(hub.emulator.activeStreams().size(), 1u);

    // A 32-bit sample of option 1 (VBUS voltage) of port 3: time 8 bytes, value 4 bytes, 0.
    hub.emulator.injectPacket(
        Packet(kHubAddress, {37, 1, 0x43, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0x4C, 0x4B, 0x40, 0}));
    std::map<uint64_t, uint32_t> status;
    ASSERT_TRUE(eventually([&] { return port.getStreamStatus(&status) == oErrNone && status.size() == 1; }));

    const size_t before = requestCount();
    int32_t voltage = 0;
    EXPECT_EQ(port.getVbusVoltage(&voltage), oErrNone);
    EXPECT_EQ(voltage, 5'000'000);
    voltage = 0;
    EXPECT_EQ(port.getVbusVoltage(&voltage), oErrStreamStale);
    EXPECT_EQ(voltage, 5'000'000);
    EXPECT_EQ(requestCount(), before) << "cached values cost no exchange";

    // Options without a sample still ask the hub.
    uint8_t enabled = 0;
    EXPECT_EQ(port.getEnabled(&enabled), oErrNone);
    EXPECT_EQ(requestCount(), before + 1);
    EXPECT_EQ(port.setStreamEnabled(false), oErrNone);
    EXPECT_TRUE(hub.emulator.activeStreams().empty());
}

TEST_F(DirectLink, OptionCallbackReceivesTheSamples) {
    PortClass port;
    port.init(&module, 3);
    std::atomic<int> calls{0};
    ASSERT_EQ(port.registerOptionCallback(
                  2, true,
                  [](const oPacket* sample, void* reference) {
                      if (sample->data[1] == 2) static_cast<std::atomic<int>*>(reference)->fetch_add(1);
                      return oErrNone;
                  },
                  &calls),
              oErrNone);
    // A 32-bit sample of option 2 (VBUS current) of port 3.
    hub.emulator.injectPacket(Packet(kHubAddress, {37, 2, 0x43, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 42, 0}));
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
    int32_t current = 0;
    EXPECT_EQ(port.getVbusCurrent(&current), oErrNone);
    EXPECT_EQ(current, 42);
    EXPECT_EQ(port.registerOptionCallback(2, false, nullptr, nullptr), oErrNone);
    EXPECT_TRUE(hub.emulator.activeStreams().empty());
}

TEST_F(DirectLink, RawPacketsAndStatus) {
    EXPECT_EQ(module.getStatus(), 2u) << "running";
    SystemClass system;
    system.init(&module, 0);
    const uint8_t bytes[] = {9, 8, 7};
    ASSERT_EQ(system.sendPacket(0x17, sizeof bytes, bytes), oErrNone);
    const uint8_t match = 0x17;
    uint8_t length = 1;
    uint8_t buffer[oPACKET_MAX_DATA] = {};
    ASSERT_EQ(system.receivePacket(&match, &length, buffer), oErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), (std::vector<uint8_t>{0x17, 9, 8, 7}));
    length = 1;
    EXPECT_EQ(system.receivePacket(&match, &length, buffer), oErrTimeout);
}

TEST_F(DirectLink, PacketLogRecordsTheTraffic) {
    char dir[] = "/tmp/module-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/packets.log";
    ASSERT_EQ(module.enablePacketLog(path.c_str()), oErrNone);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), oErrNone);
    auto contents = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(eventually([&] { return contents().find("START") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return contents().find(">") != std::string::npos; })) << contents();
    EXPECT_EQ(module.disablePacketLog(), oErrNone);
    std::remove(path.c_str());
    rmdir(dir);
}

TEST_F(DirectLink, AwaitAndDrainWorkOnQueuedReplies) {
    PortClass port;
    port.init(&module, 2);
    hub.emulator.injectPacket(Packet(kHubAddress, {37, 22, 2, 0, 0x0F, 0x42, 0x40}));
    uint32_t value = 0;
    EXPECT_EQ(port.awaitUEI32Val(22, &value, 0), oErrNone);
    EXPECT_EQ(value, 1'000'000u);

    hub.emulator.injectPacket(Packet(kHubAddress, {37, 22, 2, 0, 0, 0, 1}));
    roundTrip();
    EXPECT_EQ(port.drainUEI(22), oErrNone);
    EXPECT_EQ(port.awaitUEI32Val(22, &value, 0), oErrTimeout);
    EXPECT_EQ(value, 1'000'000u);
}

} // namespace
