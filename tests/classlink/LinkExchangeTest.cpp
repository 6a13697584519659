// A Link over a direct TCP link to the emulated hub: settings and specifier while connected, UEI gets
// and sets of every width, error replies, byte arrays in chunks, raw packets, the module address, the
// packet log and a reset; and a Link over a serial port.

#include "EmulatedHub.h"

#include "hub_emulator/StreamRunner.h"
#include "link/oLink.h"

#include "support/oTime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Corvanta::Helixwork;
using namespace classlinktest;
using hubemu::Packet;

namespace {

class LinkExchange : public EmulatedHub {
protected:
    oErr get(uint8_t command, uint8_t option, uint8_t index, uei* reply, const uint8_t* subindex = nullptr,
             int expected = ueiTypeNone) {
        return ueiGet(*link, module, command, option, index, reply, subindex, expected);
    }
};

TEST_F(LinkExchange, SettingsAndSpecifierAreLockedWhileConnected) {
    EXPECT_EQ(link->getStatus(), 2u);
    EXPECT_STREQ(link->getName(), "hub");
    oEtherConfig config;
    ASSERT_EQ(link->getConfig(&config), oErrNone);
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    EXPECT_EQ(config.assignedPort, 0);
    EXPECT_EQ(config.networkInterface, oETHER_LOOPBACK_INTERFACE);
    EXPECT_EQ(link->getConfig(nullptr), oErrParam);

    oEtherConfig changed;
    changed.fallback = false;
    changed.assignedPort = 4242;
    EXPECT_EQ(link->setConfig(changed), oErrPermission);
    linkSpec other = tcpSpec(*server);
    other.port = 1;
    EXPECT_EQ(link->setLinkSpecifier(other), oErrBusy);
    oEtherConfig now;
    link->getConfig(&now);
    EXPECT_TRUE(now.fallback);
    EXPECT_EQ(now.assignedPort, 0);
    linkSpec stored{};
    ASSERT_EQ(link->getLinkSpecifier(&stored), oErrNone);
    EXPECT_EQ(stored.port, server->port());

    // A second connect is refused; after a disconnect everything may change again.
    EXPECT_EQ(link->connect(), oErrConnection);
    EXPECT_EQ(link->disconnect(), oErrNone);
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(link->getStatus(), 8u);
    EXPECT_EQ(link->setConfig(changed), oErrNone);
    EXPECT_EQ(link->setLinkSpecifier(other), oErrNone);
    link->getConfig(&now);
    EXPECT_FALSE(now.fallback);
    EXPECT_EQ(now.assignedPort, 4242);
    link->getLinkSpecifier(&stored);
    EXPECT_EQ(stored.port, 1u);
}

TEST_F(LinkExchange, ConnectNeedsASpecifierAndAKnownType) {
    Link bare("bare");
    EXPECT_EQ(bare.connect(), oErrConfiguration);
    linkSpec none{};
    EXPECT_EQ(bare.getLinkSpecifier(&none), oErrNotFound);
    EXPECT_EQ(bare.getStatus(), 8u);

    linkSpec client = tcpSpec(*server);
    client.type = linkTypeOEther;
    oEtherConfig off;
    off.enabled = false;
    ASSERT_EQ(bare.setConfig(off), oErrNone);
    ASSERT_EQ(bare.setLinkSpecifier(client), oErrNone);
    EXPECT_EQ(bare.connect(), oErrConfiguration);
    EXPECT_EQ(bare.getStatus(), 8u) << "nothing was created";

    linkSpec unknown = tcpSpec(*server);
    unknown.type = static_cast<linkType>(9);
    ASSERT_EQ(bare.setLinkSpecifier(unknown), oErrNone);
    EXPECT_EQ(bare.connect(), oErrMode);

    Link other("other");
    EXPECT_EQ(bare.connectThroughLinkModule(other), oErrInitialization);
}

class LinkGet : public LinkExchange, public ::testing::WithParamInterface<GetCase> {};

TEST_P(LinkGet, EveryWidthWithAndWithoutSubindex) {
    expectGet(*link, *emulator, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, LinkGet, ::testing::ValuesIn(getCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkExchange, RepliesWithAnEchoedSubindexAndMalformedReplies) {
    // A hub class that echoes the subindex ahead of the value, and one whose replies are too long.
    emulator->setCommandHandler(61, [](hubemu::HubProfile& profile, const Packet& p) {
        const uint8_t sub = p.data.size() > 3 ? p.data[3] : 0;
        const uint8_t option = p.data[1] & 0x3F, index = p.data[2] & 0x1F;
        if (option == 1)
            return std::vector{Packet(profile.moduleAddress, {61, option, index, sub, 0x11, 0x22})};
        if (option == 2)
            return std::vector{
                Packet(profile.moduleAddress, {61, option, index, sub, 0xA1, 0xA2, 0xA3, 0xA4})};
        return std::vector{Packet(profile.moduleAddress, {61, option, index, 1, 2, 3, 4, 5, 6})};
    });
    const uint8_t subindex = 3;
    uei reply;
    ASSERT_EQ(get(61, 1, 0, &reply, &subindex), oErrNone);
    EXPECT_EQ(reply.valueType, ueiTypeShort);
    EXPECT_EQ(reply.value.shortValue, 0x1122) << "the value, not the subindex";
    ASSERT_EQ(get(61, 2, 0, &reply, &subindex), oErrNone);
    EXPECT_EQ(reply.valueType, ueiTypeInt);
    EXPECT_EQ(reply.value.intValue, 0xA1A2A3A4u);
    ASSERT_EQ(get(61, 3, 0, &reply, &subindex), oErrNone);
    EXPECT_TRUE(reply.specifier & UEI_SPECIFIER_ERROR);
    EXPECT_EQ(reply.value.byteValue, oErrSize);
    // A 32-bit value where 8 bits were expected is refused, not cut down.
    ASSERT_EQ(get(hubemu::kClassSystem, 9, 0, &reply, nullptr, ueiTypeByte), oErrNone);
    EXPECT_TRUE(reply.specifier & UEI_SPECIFIER_ERROR);
    EXPECT_EQ(reply.value.byteValue, oErrSize);
}

TEST_F(LinkExchange, SetThenGetAndErrorReplies) {
    uei set;
    set.module = module;
    set.command = hubemu::kClassPort;
    set.option = 22 | UEI_OPTION_SET;
    set.specifier = 1 | UEI_SPECIFIER_REQUEST;
    set.valueType = ueiTypeInt;
    set.value.intValue = 900'000;
    ASSERT_EQ(link->sendUEI(set), oErrNone);
    uei ack = set;
    ack.option = 22 | UEI_OPTION_SET_REPLY;
    ack.specifier = 1;
    ASSERT_EQ(link->receiveUEI(module, ack.command, ack.option, ack.specifier, &ack), oErrNone);
    EXPECT_FALSE(ack.specifier & UEI_SPECIFIER_ERROR);
    EXPECT_EQ(ack.valueType, ueiTypeNone);
    EXPECT_EQ(emulator->value(hubemu::kClassPort, 22, 1)->number, 900'000u);

    uei reply;
    ASSERT_EQ(get(hubemu::kClassPort, 22, 1, &reply), oErrNone);
    EXPECT_EQ(reply.valueType, ueiTypeInt);
    EXPECT_EQ(reply.value.intValue, 900'000u);

    // Device refusals come back through the record: unknown class, unknown option.
    ASSERT_EQ(get(99, 1, 0, &reply), oErrNone);
    EXPECT_TRUE(reply.specifier & UEI_SPECIFIER_ERROR);
    EXPECT_EQ(reply.value.byteValue, oErrInvalidEntity);
    ASSERT_EQ(get(hubemu::kClassPort, 50, 1, &reply), oErrNone);
    EXPECT_TRUE(reply.specifier & UEI_SPECIFIER_ERROR);
    EXPECT_EQ(reply.value.byteValue, oErrInvalidOption);
}

TEST_F(LinkExchange, FiftyByteArrayGoesOutInThreeChunksAndReadsBack) {
    std::vector<uint8_t> name(50);
    std::iota(name.begin(), name.end(), uint8_t{'0'});
    const size_t before = mark();
    ASSERT_EQ(setName(*link, module, name), oErrNone);
    expectFiftyByteChunks(receivedSince(before, hubemu::kClassSystem));
    EXPECT_EQ(emulator->value(hubemu::kClassSystem, 32)->bytes, name);

    // Read back: the get's reply arrives as chunks too.
    const uei getName = ueiGetRequest(module, hubemu::kClassSystem, 32, 0);
    ASSERT_EQ(link->sendUEI(getName), oErrNone);
    std::vector<uint8_t> back;
    for (int chunk = 0; chunk < 3; ++chunk) {
        const uint8_t match[] = {hubemu::kClassSystem, 32};
        uint8_t length = sizeof(match);
        uint8_t buffer[28];
        ASSERT_EQ(link->receivePacket(module, match, &length, buffer), oErrNone);
        back.insert(back.end(), buffer + 3, buffer + length - 1);
        EXPECT_EQ(buffer[length - 1], chunk == 2 ? 0x02 : (0x80 | chunk));
    }
    EXPECT_EQ(back, name);
}

TEST_F(LinkExchange, RawPacketsAndAddressChecks) {
    const size_t before = mark();
    std::vector<uint8_t> data(28, 0x31);
    EXPECT_EQ(link->sendPacket(module, 0x17, 28, data.data()), oErrParam);
    ASSERT_EQ(link->sendPacket(module, 0x17, 27, data.data()), oErrNone);
    ASSERT_TRUE(eventually([&] { return !receivedSince(before, 0x17).empty(); }));
    EXPECT_EQ(receivedSince(before, 0x17)[0].data.size(), 28u);

    uei u;
    u.command = 3;
    u.option = 0x41;
    u.specifier = 0x20;
    for (uint8_t bad : {uint8_t(0), uint8_t(7), uint8_t(0xFF)}) {
        u.module = bad;
        EXPECT_EQ(link->sendUEI(u), oErrPacket) << int(bad);
        EXPECT_EQ(link->sendUEI(u, 1), oErrPacket) << int(bad);
        EXPECT_EQ(link->receiveUEI(bad, 3, 1, 0, &u), oErrPacket);
        EXPECT_EQ(link->sendPacket(bad, 0x17, 1, data.data()), oErrPacket);
        EXPECT_EQ(link->dropMatchingUEIPackets(bad, 3, 1, 0), oErrPacket);
    }

    // The info request's reply is matched by its leading bytes only.
    const uint8_t info[] = {4, hubemu::kClassPort};
    ASSERT_EQ(link->sendPacket(module, 0x49, sizeof(info), info), oErrNone);
    const uint8_t match[] = {0x49, 4};
    uint8_t length = sizeof(match);
    uint8_t buffer[28] = {};
    ASSERT_EQ(link->receivePacket(module, match, &length, buffer), oErrNone);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(buffer[2], hubemu::kClassPort);
    EXPECT_GT(buffer[3], 0);

    link->disconnect();
    u.module = module;
    EXPECT_EQ(link->sendUEI(u), oErrConnection);
    EXPECT_EQ(link->receiveUEI(module, 3, 1, 0, &u), oErrConnection);
    EXPECT_EQ(link->sendPacket(module, 0x17, 1, data.data()), oErrConnection);
    EXPECT_EQ(link->receivePacket(module, match, &length, buffer), oErrConnection);
}

TEST_F(LinkExchange, ModuleAddressTimeoutsAndDroppedReplies) {
    uint8_t address = 0;
    ASSERT_EQ(link->getModuleAddress(&address), oErrNone);
    EXPECT_EQ(address, module);

    // A reply left in the queue is dropped: the wait for it then times out.
    const uei request = ueiGetRequest(module, hubemu::kClassSystem, 8, 0);
    ASSERT_EQ(link->sendUEI(request), oErrNone);
    ASSERT_EQ(link->getModuleAddress(&address), oErrNone); // answered after the get's reply
    ASSERT_EQ(link->dropMatchingUEIPackets(module, hubemu::kClassSystem, 8, 0), oErrNone);
    uei reply = request;
    reply.option = 8;
    reply.specifier = 0;
    EXPECT_EQ(link->receiveUEI(module, reply.command, reply.option, reply.specifier, &reply), oErrTimeout);

    emulator->changeFaults([](hubemu::Faults& f) { f.silent = true; });
    EXPECT_EQ(link->getModuleAddress(&address), oErrNotReady);
    EXPECT_EQ(address, 0);
    const uint8_t match[] = {0x49};
    uint8_t length = 1;
    uint8_t buffer[28];
    EXPECT_EQ(link->receivePacket(module, match, &length, buffer), oErrTimeout);
}

TEST_F(LinkExchange, PacketLogWritesOneLinePerRecord) {
    char path[] = "/tmp/classlink-packetlog-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Link unconnected("none");
    EXPECT_EQ(unconnected.enablePacketLog(path), oErrConfiguration);
    EXPECT_EQ(unconnected.disablePacketLog(), oErrConfiguration);

    ASSERT_EQ(link->enablePacketLog(path), oErrNone);
    uint8_t address = 0;
    ASSERT_EQ(link->getModuleAddress(&address), oErrNone);
    auto contents = [&] {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // "START" as text, the ping out (">") and its answer in ("<"), each line ended by CR LF.
    EXPECT_TRUE(eventually([&] {
        const std::string text = contents();
        return text.find("6 < START") != std::string::npos &&
               text.find("2 > 0xAD 0x0 \r\n") != std::string::npos &&
               text.find(" < 0x6 0x0 \r\n") != std::string::npos;
    })) << contents();
    EXPECT_EQ(link->disablePacketLog(), oErrNone);
    std::remove(path);
}

// A user filter that holds the first packet it sees until it is opened: the link's in-pipe waits in
// it, and so does the link's destruction, which takes the filter off first.
struct FilterGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    static bool hold(const oPacket*, void* reference) {
        auto* gate = static_cast<FilterGate*>(reference);
        std::unique_lock lock(gate->mutex);
        if (!gate->entered) {
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->open; });
        }
        return false;
    }
    bool hasEntered() {
        std::lock_guard lock(mutex);
        return entered;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// The packet logger reads the engine link's log on a thread of its own: it has ended before the engine
// link goes, when the Link is disconnected and when it is destroyed. The engine link is held up on its
// way out by a filter of the test's, and the logger's end shows as the end of its file, a FIFO that
// the test reads.
TEST_F(LinkExchange, PacketLoggerEndsBeforeTheEngineLinkGoes) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disconnected");
        if (!link->isConnected()) {
            ASSERT_EQ(link->connect(), oErrNone);
            ASSERT_TRUE(emulatorAnswers());
        }
        char directory[] = "/tmp/classlink-logfifo-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        const std::string path = std::string(directory) + "/log";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const int fifo = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(link->enablePacketLog(path.c_str()), oErrNone);

        // The test shares the Link's engine link, leaves its filter there and hands its use back.
        uint32_t id = oLink_CreateTCPIP(server->addressNetworkOrder(), server->port());
        ASSERT_NE(id, 0u);
        FilterGate gate;
        ASSERT_EQ(oLink_InstallUserPacketFilter(id, FilterGate::hold, &gate), oErrNone);
        ASSERT_EQ(oLink_Destroy(&id), oErrNone);
        emulator->injectPacket(Packet(module, {0x7E, 1, 2}));
        ASSERT_TRUE(eventually([&] { return gate.hasEntered(); }));

        std::thread closing([&] {
            if (destroy)
                link.reset();
            else
                link->disconnect();
        });
        const bool loggerEnded = eventually([&] {
            char bytes[4096];
            ssize_t n;
            while ((n = read(fifo, bytes, sizeof bytes)) > 0) {
            }
            return n == 0; // no writer left
        });
        gate.release();
        closing.join();
        close(fifo);
        unlink(path.c_str());
        rmdir(directory);
        EXPECT_TRUE(loggerEnded) << "the logger ends while the engine link is still there";
    }
}

} // namespace

namespace {

TEST_F(LinkExchange, ResetReopensTheEngineLink) {
    ASSERT_EQ(link->enableStream(module, hubemu::kClassPort, 1, 3, true), oErrNone);
    const size_t accepted = server->connectionsAccepted();
    EXPECT_EQ(link->reset(), oErrNone);
    ASSERT_TRUE(eventually([&] { return link->isConnected(); }));
    // The kernel completes the connection before the emulator's accept counts it.
    EXPECT_TRUE(eventually([&] { return server->connectionsAccepted() > accepted; }));
    uei reply;
    ASSERT_EQ(get(hubemu::kClassSystem, 8, 0, &reply), oErrNone);
    EXPECT_EQ(reply.value.byteValue, hubemu::kModelGoldfinch);

    // The registration is still served: samples feed the cache, not the incoming queue.
    emulator->injectPacket(sample16(module, hubemu::kClassPort, 1, 3, 0x1234));
    uint32_t value = 0;
    EXPECT_TRUE(eventually(
        [&] { return link->getStreamValue(module, hubemu::kClassPort, 1, 3, 0, &value) == oErrNone; }));
    EXPECT_EQ(value, 0x1234u);

    Link unconnected("none");
    EXPECT_EQ(unconnected.reset(), oErrNone);
    EXPECT_EQ(unconnected.disconnect(), oErrNone);
}

} // namespace

namespace {

// A serial specifier: the hub answers on the other side of a pseudo-terminal (the master end, which
// a StreamRunner then owns).
linkSpec openPseudoTerminal(int* master) {
    linkSpec spec{};
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0 || ptsname(*master) == nullptr)
        return spec;
    spec.type = linkTypeSerial;
    spec.serialNumber = 0x5E71A1;
    spec.baudRate = 115200;
    std::snprintf(spec.devicePath, sizeof(spec.devicePath), "%s", ptsname(*master));
    return spec;
}

TEST(LinkSerial, ConnectsOverASerialPort) {
    hubemu::HubEmulator emulator(hubemu::HubProfile::goldfinch());
    int master = -1;
    linkSpec spec = openPseudoTerminal(&master);
    ASSERT_EQ(spec.type, linkTypeSerial) << "no pseudo-terminal";
    {
        hubemu::StreamRunner runner(emulator, master);
        Link link(spec, "serial");
        ASSERT_EQ(link.connect(), oErrNone);
        uei reply;
        ASSERT_EQ(ueiGet(link, emulator.moduleAddress(), hubemu::kClassSystem, 9, 0, &reply), oErrNone);
        EXPECT_EQ(reply.valueType, ueiTypeInt);
        EXPECT_EQ(reply.value.intValue, emulator.profile().serialNumber);
    }

    // A baud rate the port does not know: no link is made.
    spec.baudRate = 12345;
    Link wrong(spec, "wrong");
    EXPECT_EQ(wrong.connect(), oErrConnection);
}

// Two Links on one port share its engine link. One that registered a stream takes its filter away
// when it goes, also after a reset (which a serial link cannot do), so the other's traffic never
// meets a filter of a Link that is gone.
TEST(LinkSerial, SharedPortKeepsNoFilterOfALinkThatWasResetAndGone) {
    hubemu::HubEmulator emulator(hubemu::HubProfile::goldfinch());
    const uint8_t module = emulator.moduleAddress();
    int master = -1;
    const linkSpec spec = openPseudoTerminal(&master);
    ASSERT_EQ(spec.type, linkTypeSerial) << "no pseudo-terminal";
    hubemu::StreamRunner runner(emulator, master);
    Link first(spec, "first");
    ASSERT_EQ(first.connect(), oErrNone);
    auto second = std::make_unique<Link>(spec, "second");
    ASSERT_EQ(second->connect(), oErrNone);
    ASSERT_EQ(second->enableStream(module, hubemu::kClassPort, 1, 3, true), oErrNone);
    EXPECT_EQ(second->reset(), oErrNone);
    second.reset();

    emulator.injectPacket(sample16(module, hubemu::kClassPort, 1, 3, 0x1234));
    const uint8_t match[] = {hubemu::kClassPort, 1};
    uint8_t length = sizeof(match);
    uint8_t buffer[28];
    ASSERT_EQ(first.receivePacket(module, match, &length, buffer), oErrNone) << "no filter took the sample";
    EXPECT_EQ(length, 15);
}

} // namespace
