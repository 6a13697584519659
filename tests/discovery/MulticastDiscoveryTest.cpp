// Multicast sockets and the discovery of brokers on this computer, over the loopback interface. The
// ports are shared by the whole machine, so these cases run under one CTest resource lock; other
// processes (another build's tests, a running service) may still hold responders or discover at the
// same time, so the checks look only at serial numbers and a socket port of this process.

#include "CollectedSpecs.h"
#include "FirstModuleChecks.h"
#include "TestResponder.h"

#include "discovery/oDiscovery.h"
#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oMulticast.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kGroup = "224.0.0.7";

// Outside the discovery ranges, so the socket cases never meet a real responder, and different for
// every process, so two runs of these cases at once do not take each other's port.
const std::string socketPortText = std::to_string(29000 + getpid() % 1000);
const char* const kSocketPort = socketPortText.c_str();

// Serial numbers of this process's responders: another run's responders never answer with them.
uint32_t ownSerial(unsigned n) {
    return 0x70000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFu) << 8 | (n & 0xFFu);
}

// A receiver on port, waiting (at most 5 s) while another process's discovery holds it.
oMulticast* openReceiverWhenFree(const std::string& port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        oMulticast* receiver = oMulticast_Create(0, kGroup, port.c_str(), false);
        if (receiver || errno != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) return receiver;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

linkSpec brokerSpec(uint32_t serialNumber, uint8_t model, const char* address = "127.0.0.1") {
    uint32_t ip = 0;
    inet_pton(AF_INET, address, &ip);
    linkSpec spec;
    oLinkSpec_InitBroker(&spec, serialNumber, model, ip, 45000);
    return spec;
}

Collected discover(uint32_t interfaceAddress = 0) {
    Collected collected;
    oDiscovery_EnumerateModules(linkTypeOEther, collect, &collected, interfaceAddress);
    return collected;
}

TEST(MulticastSocket, ReceiverPortHeldByAnotherReceiverCannotBeTaken) {
    oMulticast* first = oMulticast_Create(0, kGroup, kSocketPort, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(oMulticast_Create(loopback(), kGroup, kSocketPort, false), nullptr);
    EXPECT_EQ(errno, EADDRINUSE) << "a held port is told apart from other failures";
    // Senders bind an ephemeral port and never collide.
    oMulticast* sender = oMulticast_Create(0, kGroup, kSocketPort, true);
    EXPECT_NE(sender, nullptr);
    EXPECT_EQ(oMulticast_Destroy(&first), 0);
    EXPECT_EQ(first, nullptr);
    oMulticast* again = oMulticast_Create(0, kGroup, kSocketPort, false);
    EXPECT_NE(again, nullptr);
    oMulticast_Destroy(&again);
    oMulticast_Destroy(&sender);
}

TEST(MulticastSocket, RejectsWrongDirectionNullSocketsAndBadAddresses) {
    oMulticast* receiver = oMulticast_Create(0, kGroup, kSocketPort, false);
    oMulticast* sender = oMulticast_Create(0, kGroup, kSocketPort, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    char byte = 1;
    EXPECT_EQ(oMulticast_Send(receiver, &byte, 1), -3);
    EXPECT_EQ(oMulticast_Receive(sender, &byte, 1), -3);
    EXPECT_EQ(oMulticast_Send(nullptr, &byte, 1), -2);
    EXPECT_EQ(oMulticast_Receive(nullptr, &byte, 1), -2);
    oMulticast* none = nullptr;
    EXPECT_EQ(oMulticast_Destroy(&none), -2);
    EXPECT_EQ(oMulticast_Destroy(nullptr), -2);

    EXPECT_EQ(oMulticast_Create(0, "127.0.0.1", kSocketPort, false), nullptr); // not a group
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(oMulticast_Create(0, "not-an-address", kSocketPort, true), nullptr);
    EXPECT_EQ(oMulticast_Create(0, kGroup, "port", false), nullptr);
    EXPECT_EQ(oMulticast_Create(0, nullptr, kSocketPort, false), nullptr);
    oMulticast_Destroy(&receiver);
    oMulticast_Destroy(&sender);
}

// The receiver hears the group only: a unicast datagram aimed at its port on this host never
// reaches it, so nothing from the network can pose as a discovery request.
TEST(MulticastSocket, ReceiverHearsTheGroupButNotUnicastToItsPort) {
    oMulticast* receiver = oMulticast_Create(0, kGroup, kSocketPort, false);
    oMulticast* sender = oMulticast_Create(0, kGroup, kSocketPort, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);

    int unicast = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(unicast, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(std::stoi(kSocketPort)));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char unicastPayload[] = "unicast";
    sendto(unicast, unicastPayload, sizeof unicastPayload, 0, reinterpret_cast<sockaddr*>(&target),
           sizeof target);
    close(unicast);

    const char groupPayload[] = "to the group";
    ASSERT_EQ(oMulticast_Send(sender, groupPayload, sizeof groupPayload),
              static_cast<long>(sizeof groupPayload));
    char buffer[64] = {};
    ASSERT_EQ(oMulticast_Receive(receiver, buffer, sizeof buffer), static_cast<long>(sizeof groupPayload));
    EXPECT_STREQ(buffer, groupPayload);
    // Nothing else is waiting: the receive runs into its time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(oMulticast_Receive(receiver, buffer, sizeof buffer), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    oMulticast_Destroy(&receiver);
    oMulticast_Destroy(&sender);
}

TEST(MulticastDiscovery, ResponderIsSilentWithoutSpecifierAndAnswersOnceItHasOne) {
    TestResponder responder;
    ASSERT_TRUE(responder.open());
    const uint32_t serial = ownSerial(1);
    EXPECT_EQ(discover().withSerial(serial), 0u);
    EXPECT_EQ(responder.answersSent(), 0);

    responder.answerWith(brokerSpec(serial, 19));
    Collected found = discover();
    ASSERT_EQ(found.withSerial(serial), 1u);
    for (const auto& spec : found.specs) {
        if (spec.serialNumber != serial) continue;
        EXPECT_EQ(spec.type, linkTypeOEther);
        EXPECT_EQ(spec.model, 19u);
        EXPECT_EQ(spec.port, 45000u);
        EXPECT_EQ(spec.ipAddress, loopback());
    }
    EXPECT_TRUE(responder.waitForAnswers(1));
}

TEST(MulticastDiscovery, IgnoresShortAnswersDuplicatesAndForeignAddressesWhenLocalOnly) {
    TestResponder shortAnswer, twinA, twinB, remote;
    ASSERT_TRUE(shortAnswer.open() && twinA.open() && twinB.open() && remote.open());
    linkSpec truncated = brokerSpec(ownSerial(2), 17);
    shortAnswer.answerWithBytes(std::vector<unsigned char>(
        reinterpret_cast<unsigned char*>(&truncated), reinterpret_cast<unsigned char*>(&truncated) + 127));
    twinA.answerWith(brokerSpec(ownSerial(3), 24));
    twinB.answerWith(brokerSpec(ownSerial(3), 24));
    remote.answerWith(brokerSpec(ownSerial(4), 17, "198.51.100.9"));

    Collected found = discover();
    EXPECT_EQ(found.withSerial(ownSerial(2)), 0u);
    EXPECT_EQ(found.withSerial(ownSerial(3)), 1u);
    EXPECT_EQ(found.withSerial(ownSerial(4)), 0u);
    EXPECT_TRUE(twinA.waitForAnswers(1) && twinB.waitForAnswers(1));
    EXPECT_TRUE(remote.waitForAnswers(1) && shortAnswer.waitForAnswers(1));
}

// Only a broker's client link can be reached over the network: an answer that claims another link type
// (no type, a USB device, a legacy module, a serial port's path) is not reported, so no peer can make a
// discovery open a device of this computer.
TEST(MulticastDiscovery, ReportsBrokerAnswersOnly) {
    const linkType claimed[] = {linkTypeInvalid, linkTypeUSB, linkTypeTCPIP, linkTypeSerial, linkType(5)};
    TestResponder broker;
    ASSERT_TRUE(broker.open());
    broker.answerWith(brokerSpec(ownSerial(20), 17));
    std::vector<std::unique_ptr<TestResponder>> others;
    for (size_t i = 0; i < std::size(claimed); ++i) {
        linkSpec spec = brokerSpec(ownSerial(21 + static_cast<unsigned>(i)), 17);
        spec.type = claimed[i];
        if (spec.type == linkTypeSerial) std::strcpy(spec.devicePath, "/dev/ttyS0");
        others.push_back(std::make_unique<TestResponder>());
        ASSERT_TRUE(others.back()->open());
        others.back()->answerWith(spec);
    }

    Collected found = discover();
    EXPECT_EQ(found.withSerial(ownSerial(20)), 1u);
    for (size_t i = 0; i < std::size(claimed); ++i)
        EXPECT_EQ(found.withSerial(ownSerial(21 + static_cast<unsigned>(i))), 0u) << "type " << claimed[i];
    for (const auto& other : others)
        EXPECT_TRUE(other->waitForAnswers(1));
}

TEST(MulticastDiscovery, LongerDatagramIsNotTakenForASpecifier) {
    TestResponder oversized;
    ASSERT_TRUE(oversized.open());
    linkSpec spec = brokerSpec(ownSerial(5), 17);
    std::vector<unsigned char> bytes(reinterpret_cast<unsigned char*>(&spec),
                                     reinterpret_cast<unsigned char*>(&spec) + sizeof spec);
    bytes.push_back(0);
    oversized.answerWithBytes(bytes);
    EXPECT_EQ(discover().withSerial(ownSerial(5)), 0u);
    EXPECT_TRUE(oversized.waitForAnswers(1));
}

TEST(MulticastDiscovery, FindStopsAtTheWantedSerialAndCallbackCanEndEarly) {
    TestResponder a, b;
    ASSERT_TRUE(a.open() && b.open());
    a.answerWith(brokerSpec(ownSerial(6), 17));
    b.answerWith(brokerSpec(ownSerial(7), 19));

    linkSpec* spec = oDiscovery_FindModule(linkTypeOEther, ownSerial(7), 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->serialNumber, ownSerial(7));
    EXPECT_EQ(spec->model, 19u);
    oLinkSpec_Destroy(&spec);
    EXPECT_EQ(oDiscovery_FindModule(linkTypeOEther, ownSerial(0xFF), loopback()), nullptr);

    ASSERT_NO_FATAL_FAILURE(expectFirstModuleAndEnumerationThatStopsEarly(linkTypeOEther));

    // Specifiers the callback declines are not counted.
    auto decline = [](const linkSpec*, bool*, void*) { return true; };
    EXPECT_EQ(oDiscovery_EnumerateModules(linkTypeOEther, decline, nullptr, 0), 0);
}

// Two discoveries at once on one computer: the one that finds a responder's answer port held by the
// other waits for it instead of leaving that responder's broker out.
TEST(MulticastDiscovery, WaitsForAnAnswerPortThatAnotherDiscoveryHolds) {
    TestResponder responder;
    ASSERT_TRUE(responder.open());
    responder.answerWith(brokerSpec(ownSerial(9), 24));
    oMulticast* held =
        openReceiverWhenFree(std::to_string(oDISCOVERY_MULTICAST_ANSWER_PORT + responder.slot()));
    ASSERT_NE(held, nullptr);

    auto found = std::async(std::launch::async, [] { return discover(); });
    // The other discovery holds the port a while, as it does while it waits for an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    oMulticast_Destroy(&held);
    EXPECT_EQ(found.get().withSerial(ownSerial(9)), 1u);
}

TEST(MulticastResponder, AnswersOnlyTheExactRequest) {
    TestResponder responder;
    ASSERT_TRUE(responder.open());
    responder.answerWith(brokerSpec(ownSerial(8), 17));
    std::string requestPort = std::to_string(oDISCOVERY_MULTICAST_REQUEST_PORT + responder.slot());
    std::string answerPort = std::to_string(oDISCOVERY_MULTICAST_ANSWER_PORT + responder.slot());
    oMulticast* receiver = openReceiverWhenFree(answerPort);
    oMulticast* sender = oMulticast_Create(0, kGroup, requestPort.c_str(), true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);

    unsigned char buffer[256];
    const unsigned char wrongOrder[] = {0xAB, 0xCD, 0xDC, 0xBA};
    const unsigned char tooLong[] = {0xBA, 0xDC, 0xCD, 0xAB, 0x00};
    oMulticast_Send(sender, wrongOrder, sizeof wrongOrder);
    oMulticast_Send(sender, tooLong, sizeof tooLong);
    EXPECT_EQ(oMulticast_Receive(receiver, buffer, sizeof buffer), -1);

    uint32_t request = oDISCOVERY_MULTICAST_REQUEST;
    ASSERT_EQ(oMulticast_Send(sender, &request, sizeof request), 4);
    ASSERT_EQ(oMulticast_Receive(receiver, buffer, sizeof buffer), 128);
    linkSpec answer;
    std::memcpy(&answer, buffer, sizeof answer);
    EXPECT_EQ(answer.serialNumber, ownSerial(8));
    oMulticast_Destroy(&receiver);
    oMulticast_Destroy(&sender);
}

} // namespace
