// USB links to an emulated hub behind a faked USB device, and the broker server seam of
// oLink_CreateServer with a stand-in broker that passes packets straight to the USB link.

#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"
#include "link/oLink.h"
#include "support/oTime.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace hubemu;
using namespace std::chrono_literals;
using helix::testwait::eventually;
namespace mock = helix::usbmock;

namespace {

// The address is not checked, so the first four-byte reply whose data starts 3, 8 matches
// whichever module sent it, also through a client link.
bool isModelReplyFromAnyModule(const oPacket* p, void*) {
    return p->length == 4 && p->data[0] == 3 && p->data[1] == 8;
}

// Returns 0 when no matching reply came within 1 s, so 0 means no answer in these tests. The put's
// result is ignored; only the awaited reply decides the result.
uint8_t askModel(uint32_t id, uint8_t module) {
    const uint8_t get[3] = {3, 0x48, 0x20};
    oPacket* request = oPacket_CreateWithData(module, 3, get);
    oLink_PutPacket(id, request);
    oPacket_Destroy(&request);
    oPacket* reply = oLink_AwaitFirst(id, isModelReplyFromAnyModule, nullptr, 1000);
    if (!reply) return 0;
    uint8_t model = reply->data[3];
    oPacket_Destroy(&reply);
    return model;
}

// A stand-in for the broker: its client stream hands packets to the served USB link's outgoing FIFO
// and reads answers from its incoming FIFO.
struct FakeBroker {
    // servedLink holds the link id given to create, and createClientStream binds each client to
    // it. module and model keep what the link reported, and flushes and destroyed count those
    // calls for the tests to check.
    std::atomic<uint32_t> servedLink{0};
    std::atomic<uint8_t> module{0};
    std::atomic<uint8_t> model{0};
    std::atomic<int> flushes{0};
    std::atomic<int> destroyed{0};
    // Runs inside ops.start, so a test can change the hub at the moment the broker starts.
    std::function<void()> onStart;
};
// The ops capture nothing, so they reach the fixture's broker through this global, which SetUp
// sets and TearDown clears.
FakeBroker* gBroker = nullptr;

// What create hands back cast to oServer*. Only destroy casts it back and frees it.
struct oServerStandIn {
    uint32_t linkId;
};

struct ClientStream {
    uint32_t linkId;
    // The wire bytes of one packet taken from the USB link's in FIFO, given out one byte per get.
    std::vector<uint8_t> pending;
};

oErr clientGet(uint8_t* byte, void* reference) {
    auto* c = static_cast<ClientStream*>(reference);
    // A new packet is awaited, for up to 50 ms, only once every byte of the previous one has been
    // given out. No packet means oErrNotReady.
    if (c->pending.empty()) {
        oPacket* p = oPacketFifo_Await(oLink_GetInFifo(c->linkId), 50);
        if (!p) return oErrNotReady;
        uint8_t wire[oPACKET_MAX_WIRE_SIZE];
        uint32_t n = oPacket_ToWire(p, wire, sizeof wire);
        c->pending.assign(wire, wire + n);
        oPacket_Destroy(&p);
    }
    *byte = c->pending.front();
    c->pending.erase(c->pending.begin());
    return oErrNone;
}

oErr clientWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    auto* c = static_cast<ClientStream*>(reference);
    // Takes only whole packets, whose second byte counts the bytes after the two-byte header. For
    // example {m, 3, a, b, c} has length 5 = 3 + 2. Anything else is oErrParam.
    if (length < 2 || data[1] + 2u != length) return oErrParam;
    if (data[0] == 0xAF) return oErrNone; // clients may not route the shared device
    oPacket* p = oPacket_CreateWithData(data[0], data[1], data + 2);
    oErr e = oPacketFifo_Put(oLink_GetOutFifo(c->linkId), p);
    oPacket_Destroy(&p);
    return e;
}

oErr clientDelete(void* reference) {
    delete static_cast<ClientStream*>(reference);
    return oErrNone;
}

oLinkBrokerOps fakeOps() {
    oLinkBrokerOps ops{};
    // The other two arguments are ignored. Recording linkId here lets later client streams reach
    // the same USB link.
    ops.create = [](uint32_t linkId, uint32_t, bool) -> oServer* {
        gBroker->servedLink = linkId;
        return reinterpret_cast<oServer*>(new oServerStandIn{linkId});
    };
    ops.start = [](oServer*) {
        if (gBroker->onStart) gBroker->onStart();
        return oErrNone;
    };
    ops.getPort = [](oServer*, uint16_t* port) {
        *port = 5555;
        return oErrNone;
    };
    ops.getInterface = [](oServer*, uint32_t* interface) {
        *interface = 0x0100007F;
        return oErrNone;
    };
    ops.setModuleAddress = [](oServer*, uint8_t address) {
        gBroker->module = address;
        return oErrNone;
    };
    ops.setModel = [](oServer*, uint8_t model) {
        gBroker->model = model;
        return oErrNone;
    };
    ops.flushFIFO = [](oServer*) {
        ++gBroker->flushes;
        return oErrNone;
    };
    ops.destroy = [](oServer** server) {
        delete reinterpret_cast<oServerStandIn*>(*server);
        *server = nullptr;
        ++gBroker->destroyed;
        return oErrNone;
    };
    ops.createClientStream = [](uint32_t, uint16_t, oStream** stream) {
        auto* c = new ClientStream{gBroker->servedLink.load(), {}};
        *stream = oStream_Create(clientGet, nullptr, clientWrite, clientDelete, c);
        return *stream ? oErrNone : oErrResource;
    };
    return ops;
}

class LinkOverUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test when the mock USB environment is missing.
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        emu = std::make_unique<HubEmulator>(HubProfile::goldfinch());
        serial = emu->profile().serialNumber;
        bed = std::make_unique<mock::Testbed>();
        auto& root = bed->addRootHub(1);
        device = std::make_shared<HubUsbDevice>(*emu);
        bed->addDevice(root, 2, usbSpecFor(emu->profile()), device);
        // Points the global at this fixture's broker before any test sets the fake ops.
        gBroker = &broker;
    }
    void TearDown() override {
        // The ops are unset before gBroker is nulled, because every op dereferences gBroker.
        oLink_SetBrokerOps(nullptr);
        gBroker = nullptr;
        bed.reset();
    }

    std::unique_ptr<HubEmulator> emu;
    std::shared_ptr<HubUsbDevice> device;
    std::unique_ptr<mock::Testbed> bed;
    // Creates a server through the fake broker while the hub stops answering as the broker starts: the
    // creation fails. Returns the port it reported.
    uint16_t createServerOnAHubThatFallsSilent() {
        const oLinkBrokerOps ops = fakeOps();
        oLink_SetBrokerOps(&ops);
        // The hub falls silent as ops.start runs, so the device stops answering during the
        // server's creation and oLink_CreateServer returns 0.
        broker.onStart = [this] { emu->changeFaults([](Faults& f) { f.silent = true; }); };
        uint16_t port = 0;
        uint32_t interface = 0;
        EXPECT_EQ(oLink_CreateServer(serial, &port, &interface, true), 0u);
        return port;
    }

    uint32_t serial = 0;
    FakeBroker broker;
};

} // namespace

TEST_F(LinkOverUsb, CreatesSyncedAndRoutedAndSharesTheDevice) {
    uint32_t id = oLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusRunning);
    EXPECT_GE(emu->pingCount(), 2u);
    EXPECT_TRUE(eventually([&] { return emu->route() == true; }));
    EXPECT_EQ(askModel(id, emu->moduleAddress()), kModelGoldfinch);

    // The same serial gives back the same id, and each destroy drops one use. After the first
    // destroy the link still runs, and after the second it has no stream.
    uint32_t again = oLink_CreateUSB(serial);
    EXPECT_EQ(again, id);
    EXPECT_EQ(oLink_Destroy(&again), oErrNone);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusRunning) << "one use left";
    uint32_t copy = id;
    EXPECT_EQ(oLink_Destroy(&copy), oErrNone);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusNoStream);
    EXPECT_EQ(oLink_CreateUSB(0x0BADBAD0), 0u) << "no such device";
}

TEST_F(LinkOverUsb, SilentDeviceFailsTheCreation) {
    emu->changeFaults([](Faults& f) { f.silent = true; });
    EXPECT_EQ(oLink_CreateUSB(serial), 0u);
    // Nothing of it stays behind: the device can be opened again once it answers.
    emu->clearFaults();
    uint32_t id = oLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    oLink_Destroy(&id);
}

TEST_F(LinkOverUsb, UnpluggedDeviceIsAStreamError) {
    uint32_t id = oLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    // The next request drops the device, so askModel gets no answer (0) and the link ends in a
    // stream error.
    emu->changeFaults([](Faults& f) { f.disconnectOnNextRequest = true; });
    EXPECT_EQ(askModel(id, emu->moduleAddress()), 0);
    EXPECT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusStreamError; }));
    EXPECT_EQ(oLink_Destroy(&id), oErrNone);
}

TEST_F(LinkOverUsb, ServerAsksTheDeviceAndItsClientReleasesEverything) {
    const oLinkBrokerOps ops = fakeOps();
    oLink_SetBrokerOps(&ops);
    uint16_t port = 0;
    uint32_t interface = 0;
    uint32_t client = oLink_CreateServer(serial, &port, &interface, true);
    ASSERT_NE(client, 0u);
    EXPECT_EQ(port, 5555);
    EXPECT_EQ(interface, 0x0100007Fu);
    // Server creation asks the device, then passes the broker the module address and model it
    // found.
    EXPECT_EQ(broker.module.load(), emu->moduleAddress());
    EXPECT_EQ(broker.model.load(), kModelGoldfinch);
    const uint32_t usb = broker.servedLink;
    // The caller gets a client link, distinct from the USB link the broker serves.
    EXPECT_NE(usb, client);
    EXPECT_EQ(oLink_GetStatus(usb), oLinkStatusRunning);
    EXPECT_EQ(oLink_CreateUSB(serial), 0u) << "a served device is reached through a client link";
    EXPECT_EQ(askModel(client, emu->moduleAddress()), kModelGoldfinch);

    EXPECT_EQ(oLink_Destroy(&client), oErrNone);
    EXPECT_EQ(oLink_GetStatus(usb), oLinkStatusNoStream) << "the USB link went with its first client";
    EXPECT_EQ(broker.destroyed.load(), 1);
    // The client's destroy brings no flush; only the failed creation in the next tests flushes.
    EXPECT_EQ(broker.flushes.load(), 0);
}

TEST_F(LinkOverUsb, ServerWhoseDeviceStopsAnsweringIsUndone) {
    const uint16_t port = createServerOnAHubThatFallsSilent();
    EXPECT_GE(broker.flushes.load(), 1) << "the broker forgets the unanswered requests";
    EXPECT_EQ(broker.destroyed.load(), 1);
    EXPECT_EQ(oLink_GetStatus(broker.servedLink), oLinkStatusNoStream);
    EXPECT_EQ(port, 0);
}

TEST_F(LinkOverUsb, FailedServerLeavesALinkOthersHoldAsItWas) {
    uint32_t direct = oLink_CreateUSB(serial);
    ASSERT_NE(direct, 0u);
    createServerOnAHubThatFallsSilent();
    // The server was put on the link already open, and on failure that link must be left running
    // for its holder.
    EXPECT_EQ(broker.servedLink.load(), direct) << "the server was put on the link already open";
    EXPECT_EQ(broker.destroyed.load(), 1);

    // The holder's link runs on without a server, so it is shared again and serves once more.
    EXPECT_EQ(oLink_GetStatus(direct), oLinkStatusRunning);
    uint32_t again = oLink_CreateUSB(serial);
    EXPECT_EQ(again, direct);
    emu->clearFaults();
    EXPECT_EQ(askModel(direct, emu->moduleAddress()), kModelGoldfinch);
    EXPECT_EQ(oLink_Destroy(&again), oErrNone);
    EXPECT_EQ(oLink_Destroy(&direct), oErrNone);
}
