// The broker server in front of the emulated hub: answers reach the client that asked, in order, and
// nothing the device sends out of turn can shift them.

#include "BrokerServerFixture.h"
#include "BrokerTestSockets.h"
#include "ProcessSockets.h"

#include <atomic>

using namespace brokertest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kOptFirmware = 7, kOptModel = 8, kOptSerial = 9, kOptName = 32;

bool isRoutePacket(const hubemu::Packet& p) {
    return p.address == hubemu::kRouteAddress && p.data.size() == 1;
}

size_t countReceived(const hubemu::HubEmulator& emu, bool (*match)(const hubemu::Packet&)) {
    size_t n = 0;
    for (const auto& p : emu.received())
        n += match(p);
    return n;
}

TEST_F(BrokerServerFixture, ConcurrentClientsEachGetTheirOwnAnswersInOrder) {
    const hubemu::HubProfile profile = emu->profile();
    struct Ask {
        uint8_t option;
        uint32_t expected;
    };
    const Ask asks[] = {{kOptModel, hubemu::kModelGoldfinch},
                        {kOptSerial, profile.serialNumber},
                        {kOptFirmware, emu->value(hubemu::kClassSystem, kOptFirmware)->number},
                        {12, 12'000'000}};
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < std::size(asks); ++i)
        ids.push_back(newClient());
    std::atomic<int> wrong{0}, missing{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(asks); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 25; ++round) {
                const oPacket request = systemGet(asks[i].option);
                oLink_PutPacket(ids[i], &request);
                const auto reply = next(ids[i]);
                if (!reply)
                    ++missing;
                else if (systemValue(reply, asks[i].option) != asks[i].expected)
                    ++wrong;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << "a client got another client's answer";
    EXPECT_EQ(missing.load(), 0);
}

TEST_F(BrokerServerFixture, ARequestThatTimesOutAtTheServerDisturbsNoLaterAnswer) {
    const uint32_t a = newClient(), b = newClient();
    // A's answer comes only after the server gave up waiting for it (2000 ms).
    emu->changeFaults([](hubemu::Faults& f) { f.lateNextReply = 2600ms; });
    send(a, systemGet(kOptModel));
    ASSERT_TRUE(
        eventually([&] { return emu->received().size() > 0 && emu->received().back().data.size() == 3; }));
    send(b, systemGet(kOptSerial));
    EXPECT_EQ(systemValue(next(b, 5000), kOptSerial), emu->profile().serialNumber);
    // The late answer lands at the server with nobody waiting for it.
    ASSERT_TRUE(eventually([&] { return devicePacketsWaiting() > 0; }));
    send(b, systemGet(kOptFirmware));
    EXPECT_EQ(systemValue(next(b), kOptFirmware), emu->value(hubemu::kClassSystem, kOptFirmware)->number);
    send(a, systemGet(kOptSerial));
    const auto own = next(a);
    EXPECT_EQ(systemValue(own, kOptSerial), emu->profile().serialNumber) << "A must get its own answer";
}

TEST_F(BrokerServerFixture, StrayPacketsFromTheDeviceShiftNoAnswer) {
    const uint32_t a = newClient(), b = newClient();
    // A packet the device sends on its own, shaped like a model reply, ahead of the next reply.
    emu->changeFaults([&](hubemu::Faults& f) {
        f.unsolicitedBeforeNextReply = hubemu::Packet(module, {hubemu::kClassSystem, kOptModel, 0x00, 0x42});
    });
    send(a, systemGet(kOptSerial));
    EXPECT_EQ(systemValue(next(a), kOptSerial), emu->profile().serialNumber);
    send(b, systemGet(kOptModel));
    EXPECT_EQ(systemValue(next(b), kOptModel), hubemu::kModelGoldfinch);

    // A byte-array value comes back in three packets: all go to the client that asked, in order, and
    // none is taken for the next answer.
    emu->setValue({hubemu::kClassSystem, kOptName, 0}, hubemu::Value::text(std::string(60, 'n')));
    send(a, systemGet(kOptName));
    send(b, systemGet(kOptModel));
    for (uint8_t sequenceByte : {0x80, 0x81, 0x02}) {
        const auto part = next(a);
        ASSERT_TRUE(part);
        EXPECT_EQ(part->data[1], kOptName);
        EXPECT_EQ(part->data[part->length - 1], sequenceByte);
    }
    EXPECT_EQ(systemValue(next(b), kOptModel), hubemu::kModelGoldfinch);
    send(a, systemGet(kOptSerial));
    EXPECT_EQ(systemValue(next(a), kOptSerial), emu->profile().serialNumber);
}

// A command whose answers the test scripts: a get of option 5 answered with byte-array packets.
constexpr uint8_t kScripted = 0x70;

hubemu::Packet arrayPart(uint8_t module, uint8_t sequenceByte, uint8_t n = 24) {
    std::vector<uint8_t> data{kScripted, 0x05, 0x00};
    data.insert(data.end(), n, static_cast<uint8_t>('a' + (sequenceByte & 0x7F)));
    data.push_back(sequenceByte);
    return hubemu::Packet(module, data);
}

TEST_F(BrokerServerFixture, EveryPacketOfALongerAnswerReachesItsClientAlone) {
    const uint32_t a = newClient(), b = newClient();
    const hubemu::Packet stray(module, {0x30, 0x01, 0x00, 0x01});
    struct Case {
        const char* what;
        std::vector<hubemu::Packet> device; // what the device answers
        std::vector<size_t> reachesA;       // which of them reach A, in order
    };
    const Case cases[] = {
        {"three packets",
         {arrayPart(module, 0x80), arrayPart(module, 0x81), arrayPart(module, 0x02, 5)},
         {0, 1, 2}},
        {"a stray packet in the middle",
         {arrayPart(module, 0x80), stray, arrayPart(module, 0x01, 5)},
         {0, 2}},
        {"the last packet never comes", {arrayPart(module, 0x80)}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu->setCommandHandler(kScripted,
                               [&c](hubemu::HubProfile&, const hubemu::Packet&) { return c.device; });
        // B's request waits at the server while A's answer is passed on (or awaited to the end).
        const size_t before = emu->received().size();
        send(a, packet({kScripted, 0x45, 0x20}));
        ASSERT_TRUE(eventually([&] { return emu->received().size() > before; }));
        send(b, systemGet(kOptSerial));
        for (size_t index : c.reachesA) {
            const auto part = next(a);
            ASSERT_TRUE(part);
            const std::vector<uint8_t> expected = c.device[index].data;
            EXPECT_EQ(std::vector<uint8_t>(part->data, part->data + part->length), expected)
                << "packet " << index << " of the device";
        }
        EXPECT_EQ(systemValue(next(b, 5000), kOptSerial), emu->profile().serialNumber);
        EXPECT_FALSE(next(a, 300)) << "A got more than its answer";
        // The missing last packet comes late (B's answer came after the server gave up on it): it is
        // not taken for A's next answer.
        if (c.device.size() == 1) emu->injectPacket(arrayPart(module, 0x01, 5));
        send(a, systemGet(kOptModel));
        EXPECT_EQ(systemValue(next(a), kOptModel), hubemu::kModelGoldfinch);
    }
}

// The frames of the next message on the socket; none when no message comes within the wait.
std::vector<std::vector<uint8_t>> receiveMessage(zsock_t* socket, int waitMs = 5000) {
    zsock_set_rcvtimeo(socket, waitMs);
    std::vector<std::vector<uint8_t>> frames;
    zmsg_t* message = zmsg_recv(socket);
    for (zframe_t* frame = message ? zmsg_first(message) : nullptr; frame; frame = zmsg_next(message))
        frames.emplace_back(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zmsg_destroy(&message);
    return frames;
}

TEST_F(BrokerServerFixture, EveryAnswerBringsBackTheTicketOfItsOwnRequest) {
    // A client of its own socket, which numbers some of its requests and not others.
    zsock_t* client = zsock_new_dealer(nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(zsock_connect(client, "tcp://127.0.0.1:%u", static_cast<unsigned>(port)), 0);
    emu->setValue({hubemu::kClassSystem, kOptName, 0}, hubemu::Value::text(std::string(60, 'n')));
    using Ticket = std::optional<std::vector<uint8_t>>;
    const Ticket first = std::vector<uint8_t>{1, 2, 3, 4}, second = std::vector<uint8_t>{5, 6, 7, 8},
                 third = std::vector<uint8_t>{9, 10, 11, 12};
    // The same request twice, a request whose answer takes three packets, and one without a ticket.
    const std::pair<uint8_t, Ticket> requests[] = {
        {kOptModel, first}, {kOptModel, second}, {kOptName, third}, {kOptSerial, std::nullopt}};
    for (const auto& [option, ticket] : requests) {
        const std::vector<uint8_t> wire = wireOf(systemGet(option));
        zframe_t* frame = zframe_new(wire.data(), wire.size());
        ASSERT_EQ(zframe_send(&frame, client, ticket ? ZFRAME_MORE : 0), 0);
        if (!ticket) continue;
        frame = zframe_new(ticket->data(), ticket->size());
        ASSERT_EQ(zframe_send(&frame, client, 0), 0);
    }
    const std::pair<uint8_t, Ticket> answers[] = {{kOptModel, first}, {kOptModel, second},
                                                  {kOptName, third},  {kOptName, third},
                                                  {kOptName, third},  {kOptSerial, std::nullopt}};
    for (size_t i = 0; i < std::size(answers); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        const auto& [option, ticket] = answers[i];
        const auto message = receiveMessage(client);
        ASSERT_FALSE(message.empty()) << "no answer came";
        ASSERT_GE(message[0].size(), 4u);
        EXPECT_EQ(message[0][2], hubemu::kClassSystem);
        EXPECT_EQ(message[0][3], option);
        if (ticket) {
            ASSERT_EQ(message.size(), 2u);
            EXPECT_EQ(message[1], *ticket);
        } else {
            EXPECT_EQ(message.size(), 1u) << "an answer to a request without a ticket carries one";
        }
    }
    zsock_destroy(&client);
}

TEST_F(BrokerServerFixture, AThreeChunkWriteReachesTheDeviceBackToBackWithOneAnswer) {
    const uint32_t writer = newClient(), other = newClient();
    std::vector<uint8_t> name(60);
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<uint8_t>('A' + i % 26);
    std::vector<oPacket> chunks;
    for (uint8_t seq = 0, offset = 0; seq < 3; ++seq, offset += 24) {
        const uint8_t n = std::min<uint8_t>(24, static_cast<uint8_t>(name.size() - offset));
        std::vector<uint8_t> data{hubemu::kClassSystem, uint8_t(kOptName | 0x80), 0x20};
        data.insert(data.end(), name.begin() + offset, name.begin() + offset + n);
        data.push_back(static_cast<uint8_t>(seq | (seq < 2 ? 0x80 : 0)));
        chunks.push_back(packet(data));
    }
    // Another client's requests fall between the chunks.
    for (const oPacket& chunk : chunks) {
        send(writer, chunk);
        send(other, systemGet(kOptModel));
        EXPECT_EQ(systemValue(next(other), kOptModel), hubemu::kModelGoldfinch);
    }
    const auto answer = next(writer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data[1], kOptName | 0xC0);
    EXPECT_EQ(answer->data[2] & 0x80, 0) << "the device refused the write";
    EXPECT_FALSE(next(writer, 500)) << "more than one answer to one write";
    EXPECT_EQ(emu->value(hubemu::kClassSystem, kOptName)->bytes, name);

    const auto received = emu->received();
    auto isChunk = [](const hubemu::Packet& p) {
        return p.data.size() > 1 && p.data[1] == (kOptName | 0x80);
    };
    auto firstChunk = std::find_if(received.begin(), received.end(), isChunk);
    ASSERT_GE(received.end() - firstChunk, 3);
    EXPECT_TRUE(isChunk(firstChunk[1]) && isChunk(firstChunk[2])) << "another request split the write";
}

TEST_F(BrokerServerFixture, ForceRouteNeverReachesTheDevice) {
    const uint32_t client = newClient();
    send(client, systemGet(kOptModel)); // the client link is up and its own route-on is through
    ASSERT_TRUE(next(client));
    const size_t routesBefore = countReceived(*emu, isRoutePacket);
    send(client, packet({0x01}, hubemu::kRouteAddress));
    // Other packets to the routing address pass without an answer being awaited.
    send(client, packet({0x01, 0x02}, hubemu::kRouteAddress));
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : emu->received())
            if (p.address == hubemu::kRouteAddress && p.data.size() == 2) return true;
        return false;
    }));
    send(client, systemGet(kOptSerial));
    EXPECT_EQ(systemValue(next(client), kOptSerial), emu->profile().serialNumber);
    EXPECT_EQ(countReceived(*emu, isRoutePacket), routesBefore);
}

// A receiver skips a zero where a packet starts; the hub would then read the rest of such a packet, and
// the requests of every client after it, out of step.
TEST_F(BrokerServerFixture, AFrameAddressedToZeroNeverReachesTheDevice) {
    const uint32_t client = newClient(), other = newClient();
    send(client, systemGet(kOptModel));
    ASSERT_TRUE(next(client));
    send(client, packet({hubemu::kClassSystem, uint8_t(kOptModel | 0x40), 0x20}, 0));
    send(other, systemGet(kOptSerial));
    EXPECT_EQ(systemValue(next(other), kOptSerial), emu->profile().serialNumber);
    send(client, systemGet(kOptFirmware));
    EXPECT_TRUE(systemValue(next(client), kOptFirmware).has_value());
}

TEST_F(BrokerServerFixture, StreamBatchesReachOnlySubscribers) {
    const uint32_t subscriber = newClient(), bystander = newClient();
    send(subscriber, packet({0x5D, 0x81, 0x00, 0x25, 0x05, 0x00, 0x00}));
    const auto enabled = next(subscriber);
    ASSERT_TRUE(enabled);
    EXPECT_EQ(enabled->data[0], 0x5D);
    send(bystander, systemGet(kOptModel));
    ASSERT_TRUE(next(bystander));

    const hubemu::Packet samples[] = {hubemu::Packet(module, {0x25, 0x05, 0x41, 0x00, 0x00, 0x00, 0x01}),
                                      hubemu::Packet(module, {0x25, 0x05, 0x41, 0x00, 0x00, 0x00, 0x02})};
    for (const auto& sample : samples)
        emu->injectPacket(sample);
    emu->sendHeartbeat(9);
    for (const auto& sample : samples) {
        const auto got = next(subscriber);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::vector<uint8_t>(got->data, got->data + got->length), sample.data);
    }
    EXPECT_FALSE(next(bystander, 500)) << "a client that enabled no stream got samples";
}

TEST_F(BrokerServerFixture, ARequestTheDeviceLeavesUnansweredHoldsUpNoStreamBatch) {
    const uint32_t subscriber = newClient(), asker = newClient();
    send(subscriber, packet({0x5D, 0x81, 0x00, 0x25, 0x05, 0x00, 0x00}));
    ASSERT_TRUE(next(subscriber));
    // The device ignores the next get: the broker gives it up only after its 2 s. Samples the device
    // streams meanwhile go out at once.
    emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
    send(asker, systemGet(kOptModel));
    ASSERT_TRUE(
        eventually([&] { return emu->received().size() > 0 && emu->received().back().data.size() == 3; }));
    const hubemu::Packet sample(module, {0x25, 0x05, 0x41, 0x00, 0x00, 0x00, 0x07});
    emu->injectPacket(sample);
    emu->sendHeartbeat(9); // a heartbeat sends the batch
    const auto got = next(subscriber, 1500);
    ASSERT_TRUE(got) << "the stream waited for the device's answer";
    EXPECT_EQ(std::vector<uint8_t>(got->data, got->data + got->length), sample.data);

    emu->changeFaults([](hubemu::Faults& f) { f.silent = false; });
    EXPECT_FALSE(next(asker, 2500)) << "an ignored request was answered";
    send(asker, systemGet(kOptSerial));
    EXPECT_EQ(systemValue(next(asker), kOptSerial), emu->profile().serialNumber);
}

TEST_F(BrokerServerFixture, AFlushDropsTheAnswersStillOnTheirWay) {
    const uint32_t client = newClient();
    emu->changeFaults([](hubemu::Faults& f) { f.lateNextReply = 600ms; });
    send(client, systemGet(kOptModel));
    ASSERT_TRUE(
        eventually([&] { return emu->received().size() > 0 && emu->received().back().data.size() == 3; }));
    ASSERT_EQ(oServer_FlushFIFO(server), oErrNone);
    EXPECT_FALSE(next(client, 1500)) << "the flushed request was still answered";
    send(client, systemGet(kOptSerial));
    EXPECT_EQ(systemValue(next(client), kOptSerial), emu->profile().serialNumber);
}

TEST_F(BrokerServerFixture, AClientOfABrokerThatWentAwayNeverReachesTheNextBrokerOnItsPort) {
    const uint32_t client = newClient();
    send(client, systemGet(kOptModel));
    ASSERT_EQ(systemValue(next(client), kOptModel), hubemu::kModelGoldfinch);
    ASSERT_EQ(oServer_Destroy(&server), oErrNone);
    zsock_t* later = routerOnPort(port);
    ASSERT_NE(later, nullptr);

    EXPECT_TRUE(eventually([&] { return oLink_GetStatus(client) == oLinkStatusStreamError; }))
        << "the lost broker must show in the link's status";
    send(client, systemGet(kOptModel));
    EXPECT_FALSE(receiveFrame(later, 1500)) << "the request reached the broker that took the port";
    EXPECT_FALSE(next(client, 500));
    zsock_destroy(&later);
}

TEST_F(BrokerServerFixture, OnlyTheFrontendListensOnTheNetwork) {
    const auto before = listeningTcpSocketsOfThisProcess();
    oServer* second = oServer_Create(deviceLink, 0, true);
    ASSERT_NE(second, nullptr);
    // A second server on the same link replaces the first one's stream filter; this test needs none.
    ASSERT_EQ(oServer_Start(second), oErrNone);
    EXPECT_EQ(oServer_Start(second), oErrNone) << "a second start must change nothing";
    EXPECT_EQ(newListeningSockets(before, listeningTcpSocketsOfThisProcess()), 1u);
    uint32_t interface = 0;
    EXPECT_EQ(oServer_GetInterface(second, &interface), oErrNone);
    EXPECT_EQ(interface, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(oServer_Destroy(&second), oErrNone);
    EXPECT_EQ(second, nullptr);
}

// Stream-control requests of the port class (0x25) for one option: enable and disable.
oPacket streamControl(uint8_t module, bool enable, uint8_t option) {
    return makePacket(module, {0x5D, uint8_t(enable ? 0x81 : 0x82), 0x20, module, 0x25, option, 0x00});
}

// A sample of the port class's option 5, as the device streams it.
hubemu::Packet portSample(uint8_t module, uint8_t value) {
    return hubemu::Packet(module, {0x25, 0x05, 0x41, 0x00, 0x00, 0x00, value});
}

// Injects a sample and the heartbeat that sends the batch; true when every receiver gets the sample.
bool streams(hubemu::HubEmulator& emu, uint8_t module, const std::vector<uint32_t>& receivers,
             uint8_t value) {
    emu.injectPacket(portSample(module, value));
    emu.sendHeartbeat(9);
    bool all = true;
    for (uint32_t client : receivers) {
        oPacket* got = oLink_AwaitPacket(client, 3000);
        all = all && got && got->length == 7 && got->data[6] == value;
        if (got) oPacket_Destroy(&got);
    }
    return all;
}

TEST_F(BrokerServerFixture, StreamSamplesReachSubscribersAfterTheDeviceLinkIsReset) {
    const uint32_t subscriber = newClient();
    send(subscriber, streamControl(module, true, 5));
    ASSERT_TRUE(next(subscriber));
    ASSERT_TRUE(streams(*emu, module, {subscriber}, 1));
    for (uint8_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t connections = tcp->connectionsAccepted();
        ASSERT_EQ(oLink_Reset(deviceLink), oErrNone);
        ASSERT_TRUE(eventually([&] { return tcp->connectionsAccepted() > connections; }));
        // Requests are answered over the new connection...
        send(subscriber, systemGet(kOptSerial));
        ASSERT_EQ(systemValue(next(subscriber), kOptSerial), emu->profile().serialNumber);
        // ...and samples reach the subscriber again, instead of piling up in the device link.
        EXPECT_TRUE(streams(*emu, module, {subscriber}, uint8_t(2 + round)));
        EXPECT_EQ(devicePacketsWaiting(), 0u);
    }
}

TEST_F(BrokerServerFixture, AClientThatDisablesItsLastStreamGetsNoMoreSamples) {
    const uint32_t leaving = newClient(), staying = newClient(), twoStreams = newClient();
    for (uint32_t client : {leaving, staying, twoStreams}) {
        send(client, streamControl(module, true, 5));
        ASSERT_TRUE(next(client));
    }
    send(twoStreams, streamControl(module, true, 6));
    ASSERT_TRUE(next(twoStreams));
    ASSERT_TRUE(streams(*emu, module, {leaving, staying, twoStreams}, 1));

    send(leaving, streamControl(module, false, 5));
    ASSERT_TRUE(next(leaving)); // the device's answer
    send(twoStreams, streamControl(module, false, 5));
    ASSERT_TRUE(next(twoStreams));
    EXPECT_TRUE(streams(*emu, module, {staying, twoStreams}, 2))
        << "a client with a stream still enabled must go on receiving";
    EXPECT_FALSE(next(leaving, 500)) << "a client that disabled its stream still got samples";
    EXPECT_EQ(oServer_SubscriberCount(server), 2u);
}

// Clients that enabled streaming and went away: client links say so as they close; other clients (a
// process that ended) are found gone by the next batch. Either way no batch is sent to them again.
TEST_F(BrokerServerFixture, SubscribersThatWentAwayAreDropped) {
    const uint32_t staying = newClient();
    send(staying, streamControl(module, true, 5));
    ASSERT_TRUE(next(staying));
    constexpr size_t kGone = 10;
    const std::vector<uint8_t> enable = wireOf(streamControl(module, true, 5));
    for (size_t i = 0; i < kGone; ++i) {
        uint32_t link = oLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
        ASSERT_NE(link, 0u);
        send(link, streamControl(module, true, 5));
        ASSERT_TRUE(next(link));
        oLink_Destroy(&link);

        zsock_t* bare = zsock_new(ZMQ_DEALER);
        ASSERT_NE(bare, nullptr);
        ASSERT_EQ(zsock_connect(bare, "tcp://127.0.0.1:%u", unsigned(port)), 0);
        zframe_t* frame = zframe_new(enable.data(), enable.size());
        ASSERT_EQ(zframe_send(&frame, bare, 0), 0);
        EXPECT_TRUE(receiveFrame(bare, 3000)) << "the device's answer";
        zsock_destroy(&bare);
    }
    EXPECT_GE(oServer_SubscriberCount(server), kGone + 1) << "the bare clients said nothing as they went";
    // Each batch goes to the subscribers still there; those found gone leave the list.
    uint8_t value = 0;
    EXPECT_TRUE(eventually([&] {
        EXPECT_TRUE(streams(*emu, module, {staying}, ++value));
        return oServer_SubscriberCount(server) == 1;
    })) << oServer_SubscriberCount(server) << " subscribers left";
}

// A byte-array write is passed to the device whole or not at all: when the broker's queue of requests
// has room for only part of its chunks, none of them goes.
TEST_F(BrokerServerFixture, AWriteThatDoesNotFitTheQueueIsRefusedWhole) {
    const uint32_t client = newClient(), marker = newClient();
    emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
    auto countOf = [&](uint8_t command) {
        size_t n = 0;
        for (const hubemu::Packet& p : emu->received())
            n += !p.data.empty() && p.data[0] == command;
        return n;
    };
    // One request at the device, which holds it for the broker's 2 s wait, and the queue filled beyond its
    // limit of 1000 (the rest is refused), so that it stays full however long the filling takes.
    const oPacket request = systemGet(kOptSerial);
    send(client, request);
    ASSERT_TRUE(eventually([&] { return countOf(hubemu::kClassSystem) == 1; }));
    constexpr size_t kLimit = 1000, kBeyond = 10;
    for (size_t i = 0; i < kLimit + kBeyond; ++i) // the link's own queue may run full meanwhile
        ASSERT_TRUE(eventually([&] { return oLink_PutPacket(client, &request) == oErrNone; }));
    // The next request going to the device leaves room for one: less than the write's three chunks, which
    // come right after it (the next place frees 2 s later).
    const size_t atDevice = countOf(hubemu::kClassSystem);
    ASSERT_TRUE(eventually([&] { return countOf(hubemu::kClassSystem) > atDevice; }));
    auto chunk = [&](uint8_t sequenceByte) { // 0x70: a class nothing else uses
        std::vector<uint8_t> data(28, 0x5A);
        data[0] = 0x70;
        data[1] = 0x85;
        data[2] = 0x21;
        data[27] = sequenceByte;
        return packet(data);
    };
    for (uint8_t sequenceByte : {0x80, 0x81, 0x02})
        send(client, chunk(sequenceByte));
    emu->changeFaults([](hubemu::Faults& f) { f.silent = false; });
    // The queue empties (at the device's pace, slow on a loaded machine: waited for as long as it moves);
    // the marker comes after all of it.
    for (size_t seen = countOf(hubemu::kClassSystem); seen < kLimit + 1;) {
        ASSERT_TRUE(eventually([&] { return countOf(hubemu::kClassSystem) > seen; }))
            << seen << " requests reached the device, then none";
        seen = countOf(hubemu::kClassSystem);
    }
    send(marker, systemGet(kOptModel));
    ASSERT_EQ(systemValue(next(marker, 30000), kOptModel), hubemu::kModelGoldfinch);
    EXPECT_EQ(countOf(0x70), 0u) << "part of a write reached the device";
}

TEST(BrokerServerArgumentsTest, RefusesUnknownLinksAndNullArguments) {
    EXPECT_EQ(oServer_Create(0, 0, true), nullptr);
    EXPECT_EQ(oServer_Create(0xFFFFFFF0u, 0, true), nullptr);
    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(oServer_Start(nullptr), oErrParam);
    EXPECT_EQ(oServer_GetPort(nullptr, &port), oErrParam);
    EXPECT_EQ(oServer_GetInterface(nullptr, &interface), oErrParam);
    EXPECT_EQ(oServer_SetModel(nullptr, 1), oErrParam);
    EXPECT_EQ(oServer_SetModuleAddress(nullptr, 6), oErrParam);
    EXPECT_EQ(oServer_FlushFIFO(nullptr), oErrParam);
    EXPECT_EQ(oServer_Destroy(nullptr), oErrParam);
    oServer* none = nullptr;
    EXPECT_EQ(oServer_Destroy(&none), oErrParam);
}

} // namespace
