// Beacon and legacy discovery, and the interface list, each inside a private network namespace with a
// veth pair in 198.51.100.0/24. The answering sides here are plain UDP sockets written from the wire
// formats, so a mistake in CZMQ's beacon usage cannot hide behind the same mistake on both ends.

#include "CollectedSpecs.h"
#include "TestResponder.h"
#include "private_network/PrivateNetwork.h"

#include "discovery/oDiscovery.h"
#include "discovery/oDiscoveryProtocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PrivateNetwork;

// SO_REUSEADDR and SO_REUSEPORT let a fake share its port with the discovery under test on the
// same host, and SO_BROADCAST allows sending to kBroadcast. A failed bind closes the socket and
// returns -1.
int udpSocket(const char* bindAddress, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address(bindAddress);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Send failures are ignored; the test's expectations show whether anything arrived.
void sendTo(int s, const char* to, uint16_t port, const void* bytes, size_t length) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address(to);
    sendto(s, bytes, length, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

// Copies the record into a zeroed buffer of the given length, so 127 cuts the last byte off and
// 129 adds one zero byte.
std::vector<unsigned char> bytesOf(const linkSpec& spec, size_t length = sizeof(linkSpec)) {
    std::vector<unsigned char> bytes(length, 0);
    std::memcpy(bytes.data(), &spec, std::min(length, sizeof spec));
    return bytes;
}

linkSpec brokerSpec(uint32_t serialNumber, uint8_t model, const char* ip, uint16_t port) {
    linkSpec spec;
    oLinkSpec_InitBroker(&spec, serialNumber, model, address(ip), port);
    return spec;
}

// A broker on hxd1 as the beacon wire format describes it: once it hears the request it broadcasts
// each of its beacons every 100 ms for two seconds.
class BeaconBroker {
public:
    // The thread starts only when the port is bound, which open() reports.
    explicit BeaconBroker(std::vector<std::vector<unsigned char>> beacons) : beacons_(std::move(beacons)) {
        socket_ = udpSocket("0.0.0.0", oDISCOVERY_BEACON_PORT);
        if (socket_ >= 0) thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the socket is closed, so run never polls a closed descriptor.
    ~BeaconBroker() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) close(socket_);
    }
    bool open() const { return socket_ >= 0; }
    bool heardRequest() const { return heard_; }

private:
    // Polls in 20 ms steps so that stop_ is seen soon after it is set. Only the first exact
    // request opens the two-second window; later requests do not extend it, because heard_ is
    // already set.
    void run() {
        auto publishUntil = std::chrono::steady_clock::time_point{};
        auto nextPublish = std::chrono::steady_clock::time_point{};
        while (!stop_) {
            pollfd readable{socket_, POLLIN, 0};
            if (poll(&readable, 1, 20) == 1) {
                unsigned char datagram[512];
                ssize_t n = recv(socket_, datagram, sizeof datagram, 0);
                if (n == static_cast<ssize_t>(oDISCOVERY_BEACON_REQUEST_SIZE) &&
                    std::memcmp(datagram, oDISCOVERY_BEACON_REQUEST, n) == 0 && !heard_) {
                    heard_ = true;
                    publishUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                }
            }
            auto now = std::chrono::steady_clock::now();
            // nextPublish starts at the clock's epoch, so the first round of beacons goes out as
            // soon as the request is heard, and again every 100 ms until publishUntil.
            if (heard_ && now < publishUntil && now >= nextPublish) {
                for (const auto& beacon : beacons_)
                    sendTo(socket_, kBroadcast, oDISCOVERY_BEACON_PORT, beacon.data(), beacon.size());
                nextPublish = now + std::chrono::milliseconds(100);
            }
        }
    }

    std::vector<std::vector<unsigned char>> beacons_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> heard_{false};
    std::thread thread_;
};

// Outside the private namespace the case hands over to runThisTestInside and returns.
TEST(NetworkInterfaces, ListsTheNonLoopbackAddressesAndRestoresTheCZMQInterface) {
    if (!inside()) return runThisTestInside();
    ASSERT_TRUE(bringUp(true));
    // The interface is set before listing and checked afterwards, so the listing must leave CZMQ's
    // setting as it found it.
    oDiscovery_PrepareCZMQ();
    zsys_set_interface(kInterfaceB);
    uint32_t list[8] = {};
    size_t count = oDiscovery_GetIPv4Interfaces(list, 8);
    // Exactly the two veth addresses are expected; the list is sorted because its order is not
    // fixed.
    ASSERT_EQ(count, 2u);
    std::sort(list, list + count);
    std::vector<uint32_t> expected = {address(kAddressA), address(kAddressB)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<uint32_t>(list, list + count), expected);
    EXPECT_STREQ(zsys_interface(), kInterfaceB);

    // A capacity of 1 returns one address, and a null list returns 0.
    EXPECT_EQ(oDiscovery_GetIPv4Interfaces(list, 1), 1u);
    EXPECT_EQ(oDiscovery_GetIPv4Interfaces(nullptr, 8), 0u);
}

// Reading the interface list waits while someone else (a broker setting up its beacon) holds CZMQ's
// interface setting, and sees the setting that one leaves behind.
TEST(NetworkInterfaces, ListingWaitsForTheInterfaceSettingLock) {
    // Touches only CZMQ's setting and the lock, so this case runs without the private namespace.
    oDiscovery_PrepareCZMQ();
    oDiscovery_LockInterfaceSetting();
    zsys_set_interface("held");
    std::atomic<bool> listed{false};
    std::thread lister([&] {
        uint32_t list[oDISCOVERY_MAX_INTERFACES];
        oDiscovery_GetIPv4Interfaces(list, oDISCOVERY_MAX_INTERFACES);
        listed = true;
    });
    // After 200 ms the lister must still be blocked on the lock that this thread holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(listed);
    zsys_set_interface("left behind");
    oDiscovery_UnlockInterfaceSetting();
    lister.join();
    EXPECT_TRUE(listed);
    // The setting is read under the lock, then cleared to "" for the cases that follow.
    oDiscovery_LockInterfaceSetting();
    EXPECT_STREQ(zsys_interface(), "left behind");
    zsys_set_interface("");
    oDiscovery_UnlockInterfaceSetting();
}

TEST(BeaconDiscovery, FindsEachBrokerOnceAndIgnoresBeaconsOfOtherSizes) {
    if (!inside()) return runThisTestInside();
    ASSERT_TRUE(bringUp(true));
    linkSpec first = brokerSpec(0x7E570101, 19, kAddressB, 41001);
    linkSpec second = brokerSpec(0x7E570102, 17, kAddressB, 41002);
    // Only a broker's client link can come from the network, never a local device's specifier.
    linkSpec serialPort = brokerSpec(0x7E570107, 24, kAddressB, 1);
    serialPort.type = linkTypeSerial;
    std::strcpy(serialPort.devicePath, "/dev/ttyS0");
    linkSpec usb = brokerSpec(0x7E570108, 24, kAddressB, 1);
    usb.type = linkTypeUSB;
    // Six beacons: two well-formed broker records, one of 127 bytes, one of 129 bytes, one
    // claiming a serial port and one claiming USB; only the first two may be reported.
    BeaconBroker broker(
        {bytesOf(first), bytesOf(second), bytesOf(brokerSpec(0x7E570103, 24, kAddressB, 1), 127),
         bytesOf(brokerSpec(0x7E570104, 24, kAddressB, 1), 129), bytesOf(serialPort), bytesOf(usb)});
    ASSERT_TRUE(broker.open());
    oDiscovery_PrepareCZMQ();
    zsys_set_interface("before");

    Collected found;
    // Since collect takes every offer, the count returned must equal the number of collected
    // specifiers.
    uint8_t taken = oDiscovery_EnumerateModules(linkTypeOEther, collect, &found, address(kAddressA));
    EXPECT_TRUE(broker.heardRequest());
    EXPECT_EQ(taken, found.specs.size());
    EXPECT_EQ(found.withSerial(0x7E570101), 1u);
    EXPECT_EQ(found.withSerial(0x7E570102), 1u);
    EXPECT_EQ(found.withSerial(0x7E570103), 0u);
    EXPECT_EQ(found.withSerial(0x7E570104), 0u);
    EXPECT_EQ(found.withSerial(0x7E570107), 0u);
    EXPECT_EQ(found.withSerial(0x7E570108), 0u);
    // The broker found is compared byte for byte with the beacon it sent.
    for (const auto& spec : found.specs) {
        if (spec.serialNumber == first.serialNumber) {
            EXPECT_EQ(std::memcmp(&spec, &first, sizeof spec), 0);
        }
    }
    EXPECT_STREQ(zsys_interface(), "before");
}

TEST(BeaconDiscovery, FindStopsAtTheWantedBrokerAndUnknownSerialGivesNull) {
    if (!inside()) return runThisTestInside();
    ASSERT_TRUE(bringUp(true));
    BeaconBroker broker({bytesOf(brokerSpec(0x7E570105, 19, kAddressB, 41005))});
    ASSERT_TRUE(broker.open());

    linkSpec* spec = oDiscovery_FindModule(linkTypeOEther, 0x7E570105, address(kAddressA));
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->port, 41005u);
    EXPECT_EQ(spec->ipAddress, address(kAddressB));
    oLinkSpec_Destroy(&spec);

    // An unknown serial returns null once listening ends, within the 10 s bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(oDiscovery_FindModule(linkTypeOEther, 0x7E57FFFF, address(kAddressA)), nullptr);
    // The requester listens for a bounded time only.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The requester listens for a time, however many beacons come: other requesters' requests and foreign
// beacons on the port must not crowd out a broker's answer.
TEST(BeaconDiscovery, ManyForeignBeaconsDoNotCutTheListeningShort) {
    if (!inside()) return runThisTestInside();
    ASSERT_TRUE(bringUp(true));
    // Each round sends 40 two-byte foreign beacons ahead of the real one, so a listener that
    // stopped after a fixed number of datagrams would miss the broker.
    std::vector<std::vector<unsigned char>> beacons(40, std::vector<unsigned char>{'x', 'y'});
    beacons.push_back(bytesOf(brokerSpec(0x7E570109, 19, kAddressB, 41009)));
    BeaconBroker broker(std::move(beacons));
    ASSERT_TRUE(broker.open());

    linkSpec* spec = oDiscovery_FindModule(linkTypeOEther, 0x7E570109, address(kAddressA));
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->port, 41009u);
    oLinkSpec_Destroy(&spec);
}

// Without any network interface, broker discovery on a named interface falls back to multicast over
// loopback and then takes brokers at any address; on 127.0.0.1 only brokers announcing 127.0.0.1.
TEST(BrokerDiscovery, WithoutInterfacesFallsBackToMulticastAcceptingEveryAddress) {
    if (!inside()) return runThisTestInside();
    // bringUp(false) gives the case that, as its comment says, runs without any network interface.
    ASSERT_TRUE(bringUp(false));
    TestResponder responder;
    ASSERT_TRUE(responder.open());
    responder.answerWith(brokerSpec(0x7E570106, 19, "198.51.100.9", 41006));

    Collected named;
    oDiscovery_Enumerate_oEtherModules(collect, &named, address(kAddressA));
    EXPECT_EQ(named.withSerial(0x7E570106), 1u);
    Collected local;
    oDiscovery_Enumerate_oEtherModules(collect, &local, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(local.withSerial(0x7E570106), 0u);
}

// A legacy module on hxd1: joins the request group on both interfaces, answers every request to the
// requester's reply port from its own address, with each reply given below.
class LegacyModule {
public:
    // requests_ listens on the request port on every address and joins the group on both veth
    // addresses. replier_ is bound to kAddressB on an ephemeral port, so every reply comes from
    // kAddressB, as the test checks.
    explicit LegacyModule(std::vector<std::vector<unsigned char>> replies) : replies_(std::move(replies)) {
        requests_ = udpSocket("0.0.0.0", oDISCOVERY_LEGACY_REQUEST_PORT);
        replier_ = udpSocket(kAddressB, 0);
        for (const char* interfaceAddress : {kAddressA, kAddressB}) {
            ip_mreq membership{};
            membership.imr_multiaddr.s_addr = address(oDISCOVERY_LEGACY_GROUP);
            membership.imr_interface.s_addr = address(interfaceAddress);
            setsockopt(requests_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
        }
        // The thread starts only when both sockets are bound.
        if (open()) thread_ = std::thread([this] { run(); });
    }
    ~LegacyModule() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (requests_ >= 0) close(requests_);
        if (replier_ >= 0) close(replier_);
    }
    bool open() const { return requests_ >= 0 && replier_ >= 0; }
    int requestsHeard() const { return heard_; }

private:
    void run() {
        while (!stop_) {
            pollfd readable{requests_, POLLIN, 0};
            // A 20 ms poll keeps stop_ responsive between requests.
            if (poll(&readable, 1, 20) != 1) continue;
            unsigned char request[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(requests_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
            // Only a datagram of exactly the legacy message size with 1 in its first byte counts
            // as a request.
            if (n != static_cast<ssize_t>(oDISCOVERY_LEGACY_MESSAGE_SIZE) || request[0] != 1) continue;
            ++heard_;
            char requester[INET_ADDRSTRLEN];
            // Replies go to the requester's address at the fixed reply port, not to the port the
            // request came from.
            inet_ntop(AF_INET, &from.sin_addr, requester, sizeof requester);
            for (const auto& reply : replies_)
                sendTo(replier_, requester, oDISCOVERY_LEGACY_REPLY_PORT, reply.data(), reply.size());
        }
    }

    std::vector<std::vector<unsigned char>> replies_;
    int requests_ = -1;
    int replier_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> heard_{0};
    std::thread thread_;
};

// Layout: 0x55, the module byte, the port little-endian at bytes 2 and 3, the serial little-endian
// at 4 to 7, and the model at 12; every other byte is 0xEE. Port 8080 (0x1F90) gives 0x90, 0x1F.
std::vector<unsigned char> legacyReply(uint8_t module, uint16_t port, uint32_t serialNumber, uint8_t model,
                                       size_t length = 16) {
    std::vector<unsigned char> reply(length, 0xEE);
    reply[0] = 0x55;
    reply[1] = module;
    reply[2] = port & 0xFF, reply[3] = port >> 8;
    for (int i = 0; i < 4; ++i)
        reply[4 + i] = static_cast<unsigned char>(serialNumber >> (8 * i));
    reply[12] = model;
    return reply;
}

TEST(LegacyDiscovery, ReadsEachModuleOnceFromItsReplies) {
    if (!inside()) return runThisTestInside();
    ASSERT_TRUE(bringUp(true));
    // Five replies: 0x7E570201 twice, then 0x7E570202, then 0x7E570203 at 15 bytes and 0x7E570204
    // at 17 bytes. Only the first two serials are expected: the duplicate is merged and replies of
    // other lengths are dropped.
    LegacyModule modules({legacyReply(0x12, 8080, 0x7E570201, 5), legacyReply(0x12, 8080, 0x7E570201, 5),
                          legacyReply(0x06, 9000, 0x7E570202, 4), legacyReply(0x06, 1, 0x7E570203, 4, 15),
                          legacyReply(0x06, 1, 0x7E570204, 4, 17)});
    ASSERT_TRUE(modules.open());

    Collected found;
    uint8_t taken = oDiscovery_EnumerateModules(linkTypeTCPIP, collect, &found, 0);
    EXPECT_GE(modules.requestsHeard(), 1);
    EXPECT_EQ(taken, 2);
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_EQ(found.withSerial(0x7E570203), 0u);
    EXPECT_EQ(found.withSerial(0x7E570204), 0u);
    for (const auto& spec : found.specs) {
        EXPECT_EQ(spec.type, linkTypeTCPIP);
        EXPECT_EQ(spec.ipAddress, address(kAddressB));
        // A module found this way is its own router, so the router fields repeat its serial and
        // module byte.
        EXPECT_EQ(spec.routerSerialNumber, spec.serialNumber);
        EXPECT_EQ(spec.router, spec.module);
        if (spec.serialNumber == 0x7E570201) {
            EXPECT_EQ(spec.module, 0x12u);
            EXPECT_EQ(spec.port, 8080u);
            EXPECT_EQ(spec.model, 5u);
        } else {
            EXPECT_EQ(spec.serialNumber, 0x7E570202u);
            EXPECT_EQ(spec.module, 0x06u);
            EXPECT_EQ(spec.port, 9000u);
            EXPECT_EQ(spec.model, 4u);
        }
    }
}

TEST(LegacyDiscovery, FindAndEarlyEnd) {
    if (!inside()) return runThisTestInside();
    ASSERT_TRUE(bringUp(true));
    LegacyModule modules({legacyReply(0x12, 8080, 0x7E570205, 5), legacyReply(0x14, 8081, 0x7E570206, 5)});
    ASSERT_TRUE(modules.open());

    // The wanted serial belongs to the second reply, so finding it shows the search does not stop
    // at the first module.
    linkSpec* spec = oDiscovery_FindModule(linkTypeTCPIP, 0x7E570206, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->module, 0x14u);
    oLinkSpec_Destroy(&spec);
    EXPECT_EQ(oDiscovery_FindModule(linkTypeTCPIP, 0x7E57FFFF, 0), nullptr);

    int offered = 0;
    // The callback marks the first offer found and returns false, so enumeration ends with a count
    // of 1 after exactly one offer.
    auto takeOneThenStop = [](const linkSpec*, bool* found, void* reference) {
        ++*static_cast<int*>(reference);
        *found = true;
        return false;
    };
    EXPECT_EQ(oDiscovery_EnumerateModules(linkTypeTCPIP, takeOneThenStop, &offered, 0), 1);
    EXPECT_EQ(offered, 1);
}

} // namespace
