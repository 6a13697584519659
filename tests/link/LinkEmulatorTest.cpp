// A link talking to the emulated hub, over a socketpair (a link over a caller's stream) and over TCP
// (a TCP link to the emulator's loopback server).

#include "LinkTestStreams.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/StreamRunner.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"
#include "support/oTime.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <time.h>

using namespace hubemu;
using namespace std::chrono_literals;
using helix::testwait::eventually;

namespace {

// Each LinkOverEmulator test runs once per transport, and the parameter picks how SetUp connects
// the link to the emulator.
enum class Transport { Socketpair, Tcp };

// What matchesReply compares: the packet's address and its first two data bytes.
struct ReplyKey {
    uint8_t address;
    uint8_t command;
    uint8_t option;
};

// A filter that accepts a packet from the key's address with at least three data bytes, the first
// equal to the command and the second to the option. reference must point at a ReplyKey.
bool matchesReply(const oPacket* p, void* reference) {
    auto* key = static_cast<ReplyKey*>(reference);
    return p->address == key->address && p->length >= 3 && p->data[0] == key->command &&
           p->data[1] == key->option;
}

class LinkOverEmulator : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        // Each test gets a fresh emulator with the goldfinch profile; a is the module address
        // every request is sent to.
        emu = std::make_unique<HubEmulator>(HubProfile::goldfinch());
        a = emu->moduleAddress();
        if (GetParam() == Transport::Socketpair) {
            // Over a socketpair, the emulator serves one end through a StreamRunner and the link
            // is created on the other end. Over TCP, the emulator listens through TcpHubServer and
            // the link connects to its address and port.
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            runner = std::make_unique<StreamRunner>(*emu, sv[1]);
            id = oLink_Create(linktest::makeSocketStream(sv[0]));
        } else {
            server = std::make_unique<TcpHubServer>(*emu);
            std::string error;
            ASSERT_TRUE(server->start(&error)) << error;
            id = oLink_CreateTCPIP(server->addressNetworkOrder(), server->port());
        }
        // A zero id means there is no link, and TearDown then skips destroying it.
        ASSERT_NE(id, 0u);
    }

    void TearDown() override {
        // The link is destroyed before the runner and the server, while its peer still exists.
        if (id) oLink_Destroy(&id);
        runner.reset();
        server.reset();
    }

    void askModel() {
        // Sends a three-byte request to the module and frees the local packet once it is queued;
        // modelReply picks up the answer.
        const uint8_t get[3] = {3, 0x48, 0x20};
        oPacket* request = oPacket_CreateWithData(a, 3, get);
        ASSERT_EQ(oLink_PutPacket(id, request), oErrNone);
        oPacket_Destroy(&request);
    }

    // The model reply, or 0 when none came in time.
    uint8_t modelReply(uint32_t timeoutMs = 1000) {
        // The reply is matched by command 3 and option 8. The model is its fourth data byte, read
        // only when the reply has exactly four data bytes, so 0 also stands for a reply of the
        // wrong length.
        ReplyKey key{a, 3, 8};
        oPacket* reply = oLink_AwaitFirst(id, matchesReply, &key, timeoutMs);
        if (!reply) return 0;
        uint8_t model = reply->length == 4 ? reply->data[3] : 0;
        oPacket_Destroy(&reply);
        return model;
    }

    std::unique_ptr<HubEmulator> emu;
    std::unique_ptr<StreamRunner> runner;
    std::unique_ptr<TcpHubServer> server;
    uint32_t id = 0;
    uint8_t a = 0;
};

} // namespace

TEST_P(LinkOverEmulator, SyncsFromACleanStartAndExchanges) {
    // Sync from a clean start pings at least twice and turns the emulator's route on before a
    // normal exchange is tried.
    EXPECT_EQ(oLink_Sync(id), oErrNone);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusRunning);
    EXPECT_GE(emu->pingCount(), 2u);
    EXPECT_TRUE(eventually([&] { return emu->route() == true; }));
    EXPECT_EQ(oLink_GetPacket(id), nullptr) << "the surplus ping answers are discarded";
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);
}

TEST_P(LinkOverEmulator, ResyncsAfterGarbage) {
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    const size_t pingsBefore = emu->pingCount();
    // Bytes no packet can start with: the link starts a sync of its own and gets back in step.
    emu->injectBytes({0x03, 0x1F, 0xFF});
    EXPECT_TRUE(eventually([&] { return emu->pingCount() > pingsBefore; }));
    EXPECT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusRunning; }));
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);

    // Garbage right in front of a reply costs that reply, not the link.
    emu->changeFaults([](Faults& f) { f.garbageBeforeNextReply = {0x01}; });
    askModel();
    // The result is ignored, since the reply that follows the garbage may be lost; only 300 ms is
    // spent waiting for it.
    modelReply(300);
    EXPECT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusRunning; }));
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);
}

TEST_P(LinkOverEmulator, SyncFailsWhenTheDeviceNeverAnswersAndRecoversLater) {
    // With the emulator silent, Sync gives up with oErrNotReady and the link stays in Syncing.
    emu->changeFaults([](Faults& f) { f.silent = true; });
    timespec cpuBefore{}, cpuAfter{};
    // Process CPU time is read around the failed Sync, next to wall time, so the check below can
    // compare the two.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    const uint64_t started = oTime_GetMSTicks();
    EXPECT_EQ(oLink_Sync(id), oErrNotReady);
    const uint64_t elapsedMs = oTime_GetMSTicks() - started;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusSyncing);

    // Waiting for an answer that never comes neither floods the device with pings nor burns a core.
    EXPECT_LT(emu->pingCount(), 400u);
    // The two timespec parts are subtracted separately, and a negative nanosecond part still gives
    // the right total. For example, going from 2.1 s to 3.0 s gives 1000 ms minus 100 ms, which is
    // 900 ms.
    const double cpuMs =
        (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 0.5 * static_cast<double>(elapsedMs));

    // Nothing is awaited on a link that is out of step.
    const uint64_t awaitStart = oTime_GetMSTicks();
    // Asked to wait 10 s, the await returns 0 within 5 s because the link is out of step.
    EXPECT_EQ(modelReply(10000), 0);
    EXPECT_LT(oTime_GetMSTicks() - awaitStart, 5000u);

    // The link keeps trying; once the device talks again it is back in step.
    emu->clearFaults();
    EXPECT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusRunning; }));
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);
}

TEST_P(LinkOverEmulator, AnswersHeartbeatsWithoutQueueingThem) {
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    // The link itself answers heartbeats with the values 0, 1 and 254; the emulator counts three
    // good answers and the queue stays empty.
    for (uint8_t x : {0, 1, 254})
        emu->sendHeartbeat(x);
    EXPECT_TRUE(eventually([&] { return emu->heartbeatAnswersOk() == 3; }));
    EXPECT_EQ(emu->heartbeatAnswersBad(), 0u);
    EXPECT_EQ(oLink_GetPacket(id), nullptr);

    emu->setHeartbeatInterval(20ms);
    // At a 20 ms interval, three more answers on top of the earlier three reach six.
    EXPECT_TRUE(eventually([&] { return emu->heartbeatAnswersOk() >= 6; }));
    EXPECT_EQ(emu->heartbeatAnswersBad(), 0u);
}

TEST_P(LinkOverEmulator, FiltersTakeOnlyTheirPackets) {
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    // Two packets nobody asked for are queued ahead of the reply.
    emu->injectPacket(Packet(a, {37, 1, 0x02, 0}));
    emu->injectPacket(Packet(a, {3, 9, 0x00, 1, 2, 3, 4}));
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);
    ReplyKey portKey{a, 37, 1};
    oPacket* port = oLink_GetFirst(id, matchesReply, &portKey);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->length, 4);
    oPacket_Destroy(&port);
    EXPECT_EQ(oLink_DrainPackets(id, drainAll, nullptr), 1u);
}

// A user filter sees incoming packets and consumes those it returns true for, so they never reach
// the queue.
TEST_P(LinkOverEmulator, UserFilterConsumesWhatItTakes) {
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    struct Seen {
        std::atomic<int> taken{0};
        std::atomic<int> offered{0};
    } seen;
    auto filter = [](const oPacket* p, void* reference) {
        auto* s = static_cast<Seen*>(reference);
        ++s->offered;
        // The injected packet has 14 data bytes and 0x42 in its third byte, so it passes this
        // test.
        if (p->length > 4 && (p->data[2] & 0x40)) { // a stream sample
            ++s->taken;
            return true;
        }
        return false;
    };
    ASSERT_EQ(oLink_InstallUserPacketFilter(id, filter, &seen), oErrNone);
    emu->injectPacket(Packet(a, {37, 1, 0x42, 1, 0, 0, 0, 0, 0, 0, 0, 9, 7, 0}));
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);
    EXPECT_TRUE(eventually([&] { return seen.taken == 1; }));
    // At least the sample and the model reply were offered, so the filter also sees the packets it
    // declines.
    EXPECT_GE(seen.offered.load(), 2);
    EXPECT_EQ(oLink_GetPacket(id), nullptr);

    // Installing a null filter removes it. The same sample then reaches the queue whole, with 14
    // data bytes, and the old count stays at 1.
    ASSERT_EQ(oLink_InstallUserPacketFilter(id, nullptr, nullptr), oErrNone);
    emu->injectPacket(Packet(a, {37, 1, 0x42, 1, 0, 0, 0, 0, 0, 0, 0, 9, 7, 0}));
    oPacket* sample = oLink_AwaitPacket(id, 2000);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->length, 14);
    oPacket_Destroy(&sample);
    EXPECT_EQ(seen.taken.load(), 1);
}

TEST_P(LinkOverEmulator, DisconnectMidExchangeIsReportedAsAStatus) {
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    // A disconnect on the next request makes the pending wait end early and the status turn to
    // oLinkStatusStreamError.
    emu->changeFaults([](Faults& f) { f.disconnectOnNextRequest = true; });
    askModel();
    const uint64_t started = oTime_GetMSTicks();
    EXPECT_EQ(modelReply(10000), 0);
    EXPECT_LT(oTime_GetMSTicks() - started, 5000u) << "a lost connection ends the wait";
    EXPECT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusStreamError; }));
    // Later exchanges fail at once, and the link can still be stopped and destroyed.
    askModel();
    EXPECT_EQ(modelReply(10000), 0);
    EXPECT_EQ(oLink_Stop(id), oErrNone);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusStopped);
}

TEST_P(LinkOverEmulator, StopsWhileWaitingForBytes) {
    // Stop returns promptly even while the reader waits for bytes, a second Stop is accepted, and
    // a stopped link starts again and exchanges.
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    EXPECT_TRUE(eventually([&] { return emu->route() == true; }));
    const uint64_t started = oTime_GetMSTicks();
    EXPECT_EQ(oLink_Stop(id), oErrNone);
    EXPECT_LT(oTime_GetMSTicks() - started, 5000u);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusStopped);
    EXPECT_TRUE(eventually([&] { return emu->route() == false; })) << "route off goes out before the stop";
    EXPECT_EQ(oLink_Stop(id), oErrNone);
    // A stopped link starts again.
    EXPECT_EQ(oLink_Start(id), oErrNone);
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);
}

TEST_P(LinkOverEmulator, ResetReopensNetworkLinksOnly) {
    // Only a TCP link reconnects: a socketpair link's reset is refused with oErrParam, while over
    // TCP the server sees a second connection and the link runs again.
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    if (GetParam() == Transport::Socketpair) {
        EXPECT_EQ(oLink_Reset(id), oErrParam) << "a caller's stream cannot be reopened";
        // Refused, and the link goes on as before.
        EXPECT_EQ(oLink_GetStatus(id), oLinkStatusRunning);
        askModel();
        EXPECT_EQ(modelReply(), kModelGoldfinch);
        return;
    }
    EXPECT_EQ(oLink_Reset(id), oErrNone);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusRunning);
    EXPECT_TRUE(eventually([&] { return server->connectionsAccepted() == 2; }));
    askModel();
    EXPECT_EQ(modelReply(), kModelGoldfinch);
}

// A user filter that declines every packet, so installing it changes nothing that reaches the
// queue.
bool takesNothing(const oPacket*, void*) {
    return false;
}

// A reset may overlap other calls with the id: packet-log reads and writes and filter installs find no
// log or filter while it runs, and never the memory it released.
TEST(LinkReset, OverlapsPacketLogUseAndFilterInstalls) {
    // The emulator and the server are declared before the link, so both outlive it until
    // oLink_Destroy at the end.
    HubEmulator emu(HubProfile::goldfinch());
    TcpHubServer server(emu);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    uint32_t id = oLink_CreateTCPIP(server.addressNetworkOrder(), server.port());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(oLink_PacketDebug_Enable(id), oErrNone);

    std::atomic<bool> stop{false};
    // unexpected keeps the last result that was outside a thread's allowed set, and reads and
    // writes count successes so that each round can wait for fresh traffic.
    std::atomic<int> reads{0}, writes{0}, unexpected{oErrNone};
    auto expectOneOf = [&](oErr e, std::initializer_list<oErr> allowed) {
        if (std::find(allowed.begin(), allowed.end(), e) == allowed.end()) unexpected = e;
    };
    std::thread reader([&] {
        while (!stop.load()) {
            uint8_t tag = 0, bytes[64];
            uint32_t length = sizeof bytes;
            oErr e = oLink_PacketDebug_Read(id, &tag, &length, bytes);
            if (e == oErrNone) ++reads;
            // The reader accepts oErrNone, oErrNotFound or oErrNotReady, the writer accepts
            // oErrNone or oErrNotReady, and filter installs must always succeed, whether or not a
            // reset is running.
            expectOneOf(e, {oErrNone, oErrNotFound, oErrNotReady});
        }
    });
    std::thread writer([&] {
        const uint8_t text[] = "note";
        while (!stop.load()) {
            oErr e = oLink_PacketDebug_Write(id, 3, sizeof text, text);
            if (e == oErrNone) ++writes;
            expectOneOf(e, {oErrNone, oErrNotReady});
        }
    });
    std::thread installer([&] {
        while (!stop.load()) {
            expectOneOf(oLink_InstallUserPacketFilter(id, takesNothing, nullptr), {oErrNone});
            expectOneOf(oLink_InstallUserPacketFilter(id, nullptr, nullptr), {oErrNone});
        }
    });
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Each reset comes while the log is in use from both sides.
        const int readsBefore = reads.load(), writesBefore = writes.load();
        ASSERT_TRUE(eventually([&] { return reads.load() > readsBefore && writes.load() > writesBefore; }));
        ASSERT_EQ(oLink_Reset(id), oErrNone);
        // A reset drops the packet log, so the log is enabled again after each reset for the
        // threads to go on using it.
        ASSERT_EQ(oLink_PacketDebug_Enable(id), oErrNone);
    }
    // The threads are stopped and joined before the error is read and before the final checks use
    // the link alone.
    stop = true;
    reader.join();
    writer.join();
    installer.join();
    EXPECT_EQ(unexpected.load(), oErrNone);

    // The link and its new log work on.
    ASSERT_EQ(oLink_Reset(id), oErrNone);
    EXPECT_EQ(oLink_PacketDebug_Read(id, nullptr, nullptr, nullptr), oErrNotReady) << "the log went";
    ASSERT_EQ(oLink_PacketDebug_Enable(id), oErrNone);
    const uint8_t text[] = "after";
    // sizeof text counts the terminating NUL, so the six stored bytes read back as the C string
    // "after".
    ASSERT_EQ(oLink_PacketDebug_Write(id, 3, sizeof text, text), oErrNone);
    uint8_t tag = 0, bytes[64];
    uint32_t length = sizeof bytes;
    oErr e;
    do { // the pipes may have recorded packets ahead of it
        // length is set back to the buffer size before every read, since each read may change it.
        length = sizeof bytes;
        e = oLink_PacketDebug_Read(id, &tag, &length, bytes);
    } while (e == oErrNone && tag != 3);
    ASSERT_EQ(e, oErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), "after");
    EXPECT_EQ(oLink_Destroy(&id), oErrNone);
}

// Names the instances Socketpair and Tcp in the test names.
INSTANTIATE_TEST_SUITE_P(Transports, LinkOverEmulator,
                         ::testing::Values(Transport::Socketpair, Transport::Tcp), [](const auto& info) {
                             return info.param == Transport::Tcp ? "Tcp" : "Socketpair";
                         });
