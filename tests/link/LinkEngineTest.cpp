// The link engine against scripted bytes: sync byte machine, heartbeat forms, blocked reads, the packet
// log, and the registry (use counts, kinds, unknown ids, the broker seam).

#include "LinkTestStreams.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/StreamRunner.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"
#include "packet/oPacketFifo.h"
#include "support/oTime.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using helix::testwait::eventually;
using linktest::Script;

namespace {

size_t countOf(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    size_t n = 0;
    for (auto it = haystack.begin();
         (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end();
         it += needle.size())
        ++n;
    return n;
}

class ScriptedLink : public ::testing::Test {
protected:
    void SetUp() override {
        id = oLink_Create(linktest::makeScriptStream(&script));
        ASSERT_NE(id, 0u);
        ASSERT_EQ(oLink_GetStatus(id), oLinkStatusRunning);
        ASSERT_TRUE(script.awaitWritten(3)); // route on
        EXPECT_EQ(script.written(), (std::vector<uint8_t>{0xAF, 0x01, 0x01}));
    }
    void TearDown() override {
        if (id) oLink_Destroy(&id);
    }

    Script script;
    uint32_t id = 0;
};

} // namespace

TEST_F(ScriptedLink, TwoPingAnswersInARowBringTheLinkInStep) {
    // An odd first byte cannot start a packet: the link starts a sync (six pings), and the answers
    // 06 00 06 00 complete it; the third answer arrives as an ordinary zero-length packet.
    script.feed({0x03, 0x06, 0x00, 0x06, 0x00, 0x06, 0x00});
    ASSERT_TRUE(script.awaitWritten(3 + 12));
    EXPECT_EQ(countOf(script.written(), {0xAD, 0x00}), 6u);
    ASSERT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusRunning; }));
    oPacket* rest = oLink_AwaitPacket(id, 2000);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->address, 6);
    EXPECT_EQ(rest->length, 0);
    oPacket_Destroy(&rest);
}

TEST_F(ScriptedLink, AnswersFromTwoDifferentAddressesNeverSync) {
    script.feed({0x00, 0x06, 0x00, 0x08, 0x00});
    EXPECT_EQ(oLink_Sync(id), oErrNotReady);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusSyncing);
}

TEST_F(ScriptedLink, HeartbeatsAreAnsweredOtherPacketsQueued) {
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> answer; // empty: no answer, the packet is queued
    };
    const std::vector<Case> cases = {
        {{0x04, 0x02, 0x00, 0x00}, {0x04, 0x02, 0x00, 0x02}},
        {{0x04, 0x02, 0x00, 0x01}, {0x04, 0x02, 0x00, 0x03}},
        {{0x06, 0x02, 0x00, 0xFF}, {0x06, 0x02, 0x00, 0x01}},
        {{0x04, 0x02, 0x01, 0x00}, {}},
    };
    for (const auto& c : cases) {
        const size_t before = script.written().size();
        script.feed(c.in);
        if (!c.answer.empty()) {
            ASSERT_TRUE(script.awaitWritten(before + 4));
            auto written = script.written();
            EXPECT_EQ(std::vector<uint8_t>(written.begin() + before, written.end()), c.answer);
            EXPECT_EQ(oLink_GetPacket(id), nullptr);
        } else {
            oPacket* p = oLink_AwaitPacket(id, 2000);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->length, 2);
            EXPECT_EQ(p->data[0], 0x01);
            oPacket_Destroy(&p);
        }
    }
}

TEST_F(ScriptedLink, AwaitFirstGivesUpAtOnceOutOfStep) {
    script.feed({0x00}); // starts a sync that nobody answers
    ASSERT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusSyncing; }));
    uint64_t started = oTime_GetMSTicks();
    EXPECT_EQ(oLink_AwaitFirst(id, drainAll, nullptr, 10000), nullptr);
    EXPECT_LT(oTime_GetMSTicks() - started, 5000u);

    {
        std::lock_guard lock(script.mutex);
        script.failReads = true;
    }
    ASSERT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusStreamError; }));
    started = oTime_GetMSTicks();
    EXPECT_EQ(oLink_AwaitFirst(id, drainAll, nullptr, 10000), nullptr);
    EXPECT_LT(oTime_GetMSTicks() - started, 5000u);
}

TEST_F(ScriptedLink, StreamErrorKeepsReadingButStaysOutOfStep) {
    {
        std::lock_guard lock(script.mutex);
        script.failReads = true;
    }
    ASSERT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusStreamError; }));
    {
        std::lock_guard lock(script.mutex);
        script.failReads = false;
    }
    script.feed({0x06, 0x01, 0x2A});
    oPacket* p = oLink_AwaitPacket(id, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x2A);
    oPacket_Destroy(&p);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusStreamError);
}

TEST(LinkStop, ReturnsWhileAReadIsBlocked) {
    Script script;
    script.blockingRead = 1000ms; // like a USB read waiting for a transfer
    uint32_t id = oLink_Create(linktest::makeScriptStream(&script));
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(50ms); // the in-pipe is inside a read now
    const uint64_t started = oTime_GetMSTicks();
    EXPECT_EQ(oLink_Stop(id), oErrNone);
    EXPECT_LT(oTime_GetMSTicks() - started, 5000u);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusStopped);
    auto written = script.written();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(written.end() - 3, written.end()),
              (std::vector<uint8_t>{0xAF, 0x01, 0x00}));
    EXPECT_EQ(oLink_Destroy(&id), oErrNone);
    EXPECT_EQ(id, 0u);
}

// A user that keeps putting (as a request loop does once every wait for an answer ends at once, which
// it does while the link stops) must not keep the stop from ending: puts are refused once a stop has
// begun.
TEST(LinkStop, EndsWhileAUserKeepsPutting) {
    Script script;
    script.writeDelay = 500us; // the device takes each packet slowly: the user is always ahead
    uint32_t id = oLink_Create(linktest::makeScriptStream(&script));
    ASSERT_NE(id, 0u);
    std::atomic<bool> stopped{false}, userQuit{false};
    std::atomic<int> puts{0};
    const uint8_t get[3] = {0x03, 0x48, 0x20};
    oPacket* request = oPacket_CreateWithData(6, 3, get);
    ASSERT_NE(request, nullptr);
    std::thread user([&] {
        // Gives up only if the stop never ends.
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (!stopped.load() && std::chrono::steady_clock::now() < giveUp) {
            if (oLink_PutPacket(id, request) == oErrNone) ++puts;
            if (oPacket* reply = oLink_AwaitFirst(id, drainAll, nullptr, 0)) oPacket_Destroy(&reply);
        }
        userQuit = true;
    });
    ASSERT_TRUE(eventually([&] { return puts.load() > 2000; })); // the out FIFO is full
    EXPECT_EQ(oLink_Stop(id), oErrNone);
    EXPECT_FALSE(userQuit.load()) << "the stop ended only when the user stopped putting";
    stopped = true;
    user.join();
    EXPECT_EQ(oLink_PutPacket(id, request), oErrCancel) << "a stopped link takes no more packets";
    oPacket_Destroy(&request);
    EXPECT_EQ(oLink_Destroy(&id), oErrNone);
}

// Holders of one link stop it, and start it again, at the same moments: the calls take turns, so the
// link never gets two sets of pipe threads, and no thread is joined twice.
TEST_F(ScriptedLink, StopsAndStartsAtOnceTakeTurns) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        for (oErr (*call)(uint32_t) : {oLink_Stop, oLink_Start}) {
            std::atomic<int> ready{0};
            std::atomic<int> failed{0};
            auto caller = [&] {
                ++ready;
                while (ready.load() < 2) {
                }
                if (call(id) != oErrNone) ++failed;
            };
            std::thread first(caller), second(caller);
            first.join();
            second.join();
            EXPECT_EQ(failed.load(), 0);
        }
        ASSERT_EQ(oLink_GetStatus(id), oLinkStatusRunning);
    }
    // One reader: a packet fed once arrives once.
    script.feed({0x06, 0x01, 0x2A});
    oPacket* p = oLink_AwaitPacket(id, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x2A);
    oPacket_Destroy(&p);
}

TEST_F(ScriptedLink, PacketLogRecordsBothDirections) {
    EXPECT_EQ(oLink_PacketDebug_Read(id, nullptr, nullptr, nullptr), oErrNotReady);
    EXPECT_EQ(oLink_PacketDebug_Disable(id), oErrNotReady);
    EXPECT_EQ(oLink_PacketDebug_SetLogSize(id, oLINK_PACKETLOG_MAX + 1), oErrParam);
    EXPECT_EQ(oLink_PacketDebug_SetLogSize(id, 1024), oErrNone);
    ASSERT_EQ(oLink_PacketDebug_Enable(id), oErrNone);
    EXPECT_EQ(oLink_PacketDebug_SetLogSize(id, 2048), oErrBusy);

    const uint8_t data[3] = {3, 0x48, 0x20};
    oPacket* out = oPacket_CreateWithData(6, 3, data);
    ASSERT_EQ(oLink_PutPacket(id, out), oErrNone);
    oPacket_Destroy(&out);
    ASSERT_TRUE(script.awaitWritten(3 + 5));
    script.feed({0x06, 0x01, 0x2A});
    oPacket* in = oLink_AwaitPacket(id, 2000);
    ASSERT_NE(in, nullptr);
    oPacket_Destroy(&in);

    // The writer logs a packet after the stream took its bytes, so the sent record may trail the
    // bytes the script saw: collect records until both directions are there.
    using Record = std::pair<uint8_t, std::vector<uint8_t>>;
    const Record sent{1, {6, 3, 3, 0x48, 0x20}};
    const Record received{2, {6, 1, 0x2A}};
    std::vector<Record> records;
    uint8_t tag = 0;
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    auto has = [&](const Record& r) { return std::find(records.begin(), records.end(), r) != records.end(); };
    const uint64_t deadline = oTime_GetMSTicks() + 5000;
    while (!(has(sent) && has(received)) && oTime_GetMSTicks() < deadline) {
        while (oLink_PacketDebug_Read(id, &tag, &length, buffer) == oErrNone) {
            records.emplace_back(tag, std::vector<uint8_t>(buffer, buffer + length));
            length = sizeof buffer;
        }
        length = sizeof buffer;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(has(sent));
    EXPECT_TRUE(has(received));
    EXPECT_EQ(oLink_PacketDebug_Write(id, 3, 6, reinterpret_cast<const uint8_t*>("START")), oErrNone);
    length = sizeof buffer;
    EXPECT_EQ(oLink_PacketDebug_Read(id, &tag, &length, buffer), oErrNone);
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(oLink_PacketDebug_Disable(id), oErrNone);
}

TEST(LinkRegistry, UnknownIdsAreRefused) {
    uint32_t unknown = 0xFFFFFF00;
    EXPECT_EQ(oLink_GetStatus(unknown), oLinkStatusNoStream);
    EXPECT_EQ(oLink_Destroy(&unknown), oErrParam);
    EXPECT_EQ(oLink_Destroy(nullptr), oErrParam);
    EXPECT_EQ(oLink_Start(unknown), oErrParam);
    EXPECT_EQ(oLink_Stop(unknown), oErrParam);
    EXPECT_EQ(oLink_Sync(unknown), oErrParam);
    EXPECT_EQ(oLink_Reset(unknown), oErrParam);
    EXPECT_EQ(oLink_ForceRoute(unknown, true), oErrNotFound);
    EXPECT_EQ(oLink_InstallUserPacketFilter(unknown, nullptr, nullptr), oErrParam);
    EXPECT_EQ(oLink_PacketDebug_Enable(unknown), oErrParam);
    oPacket* p = oPacket_Create();
    EXPECT_EQ(oLink_PutPacket(unknown, p), oErrParam);
    oPacket_Destroy(&p);
    EXPECT_EQ(oLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(oLink_AwaitFirst(unknown, drainAll, nullptr, 10), nullptr);
    EXPECT_EQ(oLink_Create(nullptr), 0u);
}

// Use counts and kinds over a TCP link to the emulator on 127.0.0.1.
TEST(LinkRegistry, UseCountsAndKindsOfIdentifiers) {
    hubemu::HubEmulator emu(hubemu::HubProfile::starling());
    hubemu::TcpHubServer server(emu);
    ASSERT_TRUE(server.start());
    const uint32_t address = server.addressNetworkOrder();
    uint32_t first = oLink_CreateTCPIP(address, server.port());
    ASSERT_NE(first, 0u);
    uint32_t second = oLink_CreateTCPIP(address, server.port());
    EXPECT_EQ(second, first) << "the same device shares one link";
    uint32_t third = oLink_CreateClient(0, 0, first);
    EXPECT_EQ(third, first) << "a client reference adds a use";

    // A USB serial number or serial-port identifier equal to the address as a number is another device.
    EXPECT_EQ(oLink_CreateUSB(address), 0u);
    EXPECT_EQ(oLink_CreateSerial(address, "/nonexistent/tty", 9600), 0u);

    EXPECT_EQ(oLink_Destroy(&second), oErrNone);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(oLink_Destroy(&third), oErrNone);
    EXPECT_EQ(oLink_GetStatus(first), oLinkStatusRunning) << "one use left";
    uint32_t last = first;
    EXPECT_EQ(oLink_Destroy(&last), oErrNone);
    EXPECT_EQ(oLink_GetStatus(first), oLinkStatusNoStream);
    EXPECT_EQ(oLink_Destroy(&first), oErrParam);
}

TEST(LinkRegistry, CreationFailuresGiveNoId) {
    EXPECT_EQ(oLink_CreateSerial(7, "/nonexistent/tty", 9601), 0u) << "not a supported baud rate";
    EXPECT_EQ(oLink_CreateClient(0x0100007F, 1, 0), 0u) << "no broker registered";
    EXPECT_EQ(oLink_CreateClient(0, 0, 0xFFFFFF00), 0u) << "unknown reference";
    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(oLink_CreateServer(0x1234, nullptr, &interface, true), 0u);
    EXPECT_EQ(oLink_CreateServer(0x1234, &port, nullptr, true), 0u);
    EXPECT_EQ(oLink_CreateServer(0x1234, &port, &interface, true), 0u);
    // A TCP peer that refuses the connection.
    hubemu::HubEmulator emu(hubemu::HubProfile::goldfinch());
    uint16_t closedPort = 0;
    {
        hubemu::TcpHubServer probe(emu);
        ASSERT_TRUE(probe.start());
        closedPort = probe.port();
    }
    EXPECT_EQ(oLink_CreateTCPIP(0x0100007F, closedPort), 0u);
}

// The broker's client stream comes through the registered operations; here it is a socketpair to the
// emulator.
namespace {
hubemu::HubEmulator* gClientEmulator = nullptr;
std::vector<std::unique_ptr<hubemu::StreamRunner>>* gClientRunners = nullptr;

oErr fakeClientStream(uint32_t, uint16_t, oStream** stream) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return oErrResource;
    gClientRunners->push_back(std::make_unique<hubemu::StreamRunner>(*gClientEmulator, sv[1]));
    *stream = linktest::makeSocketStream(sv[0]);
    return oErrNone;
}

// Registers broker operations whose client streams are socketpairs to an emulated hub, for one test.
class SocketpairBroker {
public:
    explicit SocketpairBroker(oLinkBrokerOps ops = {}) : emu_(hubemu::HubProfile::nuthatch()) {
        gClientEmulator = &emu_;
        gClientRunners = &runners_;
        ops.createClientStream = fakeClientStream;
        oLink_SetBrokerOps(&ops);
    }
    ~SocketpairBroker() {
        oLink_SetBrokerOps(nullptr);
        runners_.clear();
    }
    size_t streamsMade() const { return runners_.size(); }

private:
    hubemu::HubEmulator emu_;
    std::vector<std::unique_ptr<hubemu::StreamRunner>> runners_;
};
} // namespace

TEST(LinkRegistry, ClientLinksComeThroughTheBrokerSeam) {
    SocketpairBroker broker;
    uint32_t a = oLink_CreateClient(0x0100007F, 4000, 0);
    uint32_t b = oLink_CreateClient(0x0100007F, 4000, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b) << "reference 0 always makes a new client link";
    EXPECT_EQ(oLink_GetStatus(a), oLinkStatusRunning);
    EXPECT_EQ(oLink_GetIdentifier(a), 0x0100007Fu);
    // A USB serial number or TCP address equal to the broker's address is never this client link.
    EXPECT_EQ(oLink_CreateUSB(0x0100007F), 0u);
    EXPECT_EQ(oLink_CreateTCPIP(0x0100007F, 1), 0u) << "nothing listens on port 1";
    EXPECT_NE(oLink_GetInFifo(a), 0u);
    EXPECT_NE(oLink_GetOutFifo(a), oLink_GetInFifo(a));

    // A client link can be reset: it asks the broker for a new stream.
    EXPECT_EQ(oLink_Reset(a), oErrNone);
    EXPECT_EQ(broker.streamsMade(), 3u);

    oLink_Destroy(&a);
    oLink_Destroy(&b);
}

namespace {
// A client stream standing in for the broker's: the test hands it answer frames, each for the user of
// one request the link wrote, and the reader reads them out byte by byte. As the broker's client does,
// it tells the reader whom the frame it reads answers, and whether that user forgot its answers since
// the frame was taken; frames of a user that forgot are never read out.
struct AnsweringClient {
    std::mutex mutex;
    std::vector<uint64_t> requestUsers; // the user of each request written, in order
    std::deque<std::pair<std::vector<uint8_t>, uint64_t>> frames;
    std::vector<uint8_t> reading;
    size_t position = 0;
    uint64_t readingUser = 0;
    bool readingForgotten = false;
    std::vector<uint64_t> forgetters; // each forget's user, in order

    // Queues the answer to the request written n-th (from 0).
    void answer(size_t request, std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex);
        frames.emplace_back(std::move(bytes), requestUsers.at(request));
    }
    size_t requests() {
        std::lock_guard lock(mutex);
        return requestUsers.size();
    }
};
AnsweringClient* gAnswering = nullptr;

oErr answeringGet(uint8_t* byte, void* reference) {
    auto* client = static_cast<AnsweringClient*>(reference);
    std::lock_guard lock(client->mutex);
    if (client->position == client->reading.size()) {
        if (client->frames.empty()) return oErrNotReady;
        client->reading = std::move(client->frames.front().first);
        client->readingUser = client->frames.front().second;
        client->readingForgotten = false;
        client->position = 0;
        client->frames.pop_front();
    }
    *byte = client->reading[client->position++];
    return oErrNone;
}
oErr answeringWrite(const uint8_t*, uint32_t, void* reference, oStream* stream) {
    auto* client = static_cast<AnsweringClient*>(reference);
    std::lock_guard lock(client->mutex);
    client->requestUsers.push_back(stream->writeUser);
    return oErrNone;
}
bool answeringFor(void* reference, uint64_t* user) {
    auto* client = static_cast<AnsweringClient*>(reference);
    std::lock_guard lock(client->mutex);
    *user = client->readingUser;
    return !client->readingForgotten;
}
oErr answeringClientStream(uint32_t, uint16_t, oStream** stream) {
    *stream = oStream_Create(answeringGet, nullptr, answeringWrite, nullptr, gAnswering);
    if (!*stream) return oErrMemory;
    (*stream)->writeBuffered = true;
    (*stream)->answerFor = answeringFor;
    return oErrNone;
}
void answeringForget(oStream*, uint64_t user) {
    std::lock_guard lock(gAnswering->mutex);
    gAnswering->forgetters.push_back(user);
    std::erase_if(gAnswering->frames, [user](const auto& frame) { return frame.second == user; });
    if (gAnswering->readingUser == user) gAnswering->readingForgotten = true;
}

// A user filter that holds the reader on the first packet it sees until the test lets it go.
struct ReaderGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, open = false;
    static bool hold(const oPacket*, void* reference) {
        auto* gate = static_cast<ReaderGate*>(reference);
        std::unique_lock lock(gate->mutex);
        if (!gate->open) {
            gate->holding = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
        }
        return false;
    }
    bool waitHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

oPacket requestPacket(uint8_t option) {
    oPacket request{};
    request.check = oPACKET_CHECK;
    request.address = 6;
    request.length = 3;
    request.count = 5;
    request.data[0] = 0x25;
    request.data[1] = static_cast<uint8_t>(0x40 | option);
    request.data[2] = 0x21;
    return request;
}
} // namespace

// A forget decides by the request each answer answers, not by how long the reader takes: an answer of
// the forgetting user's that the reader is held up passing on never reaches the incoming FIFO, one
// already queued there is taken off, and other users' answers stay. The forget does not wait for the
// held reader. Each thread forgets as the user it is.
TEST(LinkRegistry, AnAnswerItsUserGaveUpNeverReachesTheIncomingFifoHoweverLate) {
    AnsweringClient client;
    gAnswering = &client;
    oLinkBrokerOps ops{};
    ops.createClientStream = answeringClientStream;
    ops.forgetAnswers = answeringForget;
    oLink_SetBrokerOps(&ops);
    uint32_t id = oLink_CreateClient(0x0100007F, 4000, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] { return client.requests() == 1; })) << "route on";
    const size_t routeOn = 1;

    // The reader is held up on this user's answer as the user gives up.
    ReaderGate gate;
    ASSERT_EQ(oLink_InstallUserPacketFilter(id, ReaderGate::hold, &gate), oErrNone);
    const oPacket first = requestPacket(1);
    ASSERT_EQ(oLink_PutPacket(id, &first), oErrNone);
    ASSERT_TRUE(eventually([&] { return client.requests() == routeOn + 1; }));
    client.answer(routeOn, {6, 4, 0x25, 1, 1, 0xAA});
    ASSERT_TRUE(gate.waitHolding());
    EXPECT_EQ(oLink_ForgetAnswers(id), oErrNone);
    const oPacket second = requestPacket(1);
    ASSERT_EQ(oLink_PutPacket(id, &second), oErrNone);
    ASSERT_TRUE(eventually([&] { return client.requests() == routeOn + 2; }));
    client.answer(routeOn + 1, {6, 4, 0x25, 1, 1, 0xBB});
    gate.release();
    oPacket* answer = oLink_AwaitFirst(id, drainAll, nullptr, 10000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[3], 0xBB) << "the answer given up on reached the incoming FIFO";
    oPacket_Destroy(&answer);
    ASSERT_EQ(oLink_InstallUserPacketFilter(id, nullptr, nullptr), oErrNone);

    // Answers already queued: the forgetting user's go, another user's stays.
    const oPacket mine = requestPacket(2), theirs = requestPacket(3);
    ASSERT_EQ(oLink_PutPacket(id, &mine), oErrNone);
    std::thread([&] { EXPECT_EQ(oLink_PutPacket(id, &theirs), oErrNone); }).join();
    ASSERT_TRUE(eventually([&] { return client.requests() == routeOn + 4; }));
    client.answer(routeOn + 2, {6, 4, 0x25, 2, 1, 0xCC});
    client.answer(routeOn + 3, {6, 4, 0x25, 3, 1, 0xDD});
    ASSERT_TRUE(eventually([&] { return oPacketFifo_GetLength(oLink_GetInFifo(id)) == 2; }));
    EXPECT_EQ(oLink_ForgetAnswers(id), oErrNone);
    answer = oLink_GetPacket(id);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[3], 0xDD) << "another user's answer was taken off";
    oPacket_Destroy(&answer);
    EXPECT_EQ(oLink_GetPacket(id), nullptr) << "the forgetting user's answer stayed queued";

    // Each thread is a user of its own, never 0 (the link itself).
    std::thread([&] { oLink_ForgetAnswers(id); }).join();
    {
        std::lock_guard lock(client.mutex);
        ASSERT_EQ(client.forgetters.size(), 3u);
        EXPECT_EQ(client.forgetters[0], client.forgetters[1]);
        EXPECT_NE(client.forgetters[2], client.forgetters[0]) << "another thread is another user";
        EXPECT_NE(client.forgetters[0], 0u);
        EXPECT_NE(client.forgetters[2], 0u);
        EXPECT_EQ(client.requestUsers[routeOn], client.forgetters[0]) << "a request went as its putter's";
    }
    oLink_Destroy(&id);
    oLink_SetBrokerOps(nullptr);
}

namespace {
// A client stream whose writes wait at a gate while the test holds it shut (a write under way for a
// while), noting each packet written and each forget, with its user, in the order they happen.
struct GatedClient {
    std::mutex mutex;
    std::condition_variable changed;
    bool shut = false;
    int waiting = 0; // writes held at the gate
    struct Event {
        bool forget;
        uint64_t user;
    };
    std::vector<Event> events;

    void setShut(bool value) {
        std::lock_guard lock(mutex);
        shut = value;
        changed.notify_all();
    }
    template <class Look> auto look(Look l) {
        std::lock_guard lock(mutex);
        return l();
    }
};
GatedClient* gGated = nullptr;

oErr gatedGet(uint8_t*, void*) {
    return oErrNotReady;
}
oErr gatedWrite(const uint8_t*, uint32_t, void* reference, oStream* stream) {
    auto* gated = static_cast<GatedClient*>(reference);
    std::unique_lock lock(gated->mutex);
    ++gated->waiting;
    gated->changed.wait(lock, [&] { return !gated->shut; });
    --gated->waiting;
    gated->events.push_back({false, stream->writeUser});
    return oErrNone;
}
oErr gatedClientStream(uint32_t, uint16_t, oStream** stream) {
    *stream = oStream_Create(gatedGet, nullptr, gatedWrite, nullptr, gGated);
    if (!*stream) return oErrMemory;
    (*stream)->writeBuffered = true;
    return oErrNone;
}
void gatedForget(oStream*, uint64_t user) {
    std::lock_guard lock(gGated->mutex);
    gGated->events.push_back({true, user});
}
} // namespace

// A user gives up while its requests still wait to be sent behind a write under way: they are never
// sent (the broker would never hear that they were given up, and pass them to the device), and one the
// writer thread took already is forgotten after it went.
TEST(LinkRegistry, AForgetDropsTheRequestsItsUserStillHadQueued) {
    GatedClient gated;
    gGated = &gated;
    oLinkBrokerOps ops{};
    ops.createClientStream = gatedClientStream;
    ops.forgetAnswers = gatedForget;
    oLink_SetBrokerOps(&ops);
    uint32_t id = oLink_CreateClient(0x0100007F, 4000, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] { return gated.look([&] { return !gated.events.empty(); }); })) << "route on";

    oPacket request{};
    request.check = oPACKET_CHECK;
    request.address = 6;
    request.length = 3;
    request.count = 5;
    request.data[0] = 3;
    request.data[1] = 0x48;
    request.data[2] = 0x20;
    gated.setShut(true);
    // Another user's put writes its packet itself and waits at the gate, holding the link's writes up.
    std::thread other([&] { EXPECT_EQ(oLink_PutPacket(id, &request), oErrNone); });
    ASSERT_TRUE(eventually([&] { return gated.look([&] { return gated.waiting == 1; }); }));
    std::atomic<bool> put{false};
    std::thread user([&] {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(oLink_PutPacket(id, &request), oErrNone);
        put = true;
        EXPECT_EQ(oLink_ForgetAnswers(id), oErrNone);
    });
    ASSERT_TRUE(eventually([&] { return put.load(); }));
    EXPECT_TRUE(eventually([&] { return oPacketFifo_GetLength(oLink_GetOutFifo(id)) == 0; }, 10s))
        << "the forget left its user's requests queued";
    gated.setShut(false);
    other.join();
    user.join();
    oLink_Destroy(&id); // whatever was still queued is written as the link stops
    oLink_SetBrokerOps(nullptr);

    uint64_t giver = 0;
    for (const GatedClient::Event& e : gated.events)
        if (e.forget) giver = e.user;
    ASSERT_NE(giver, 0u);
    int writesOfGiver = 0;
    ptrdiff_t lastWrite = -1, lastForget = -1;
    for (size_t i = 0; i < gated.events.size(); ++i) {
        if (gated.events[i].user != giver) continue;
        if (gated.events[i].forget) {
            lastForget = static_cast<ptrdiff_t>(i);
        } else {
            ++writesOfGiver;
            lastWrite = static_cast<ptrdiff_t>(i);
        }
    }
    EXPECT_LE(writesOfGiver, 1) << "requests queued as their user gave up were sent";
    EXPECT_GT(lastForget, lastWrite) << "a request was sent after its user forgot its answers";
}
