// Discovery datagrams from anyone on the network, inside a private network namespace of this process
// (loopback and a veth pair), so nothing leaves it and no port is shared with other programs:
//   mode 0: a datagram to the multicast responder's request port, as any process can send it; the
//           responder must still answer a real discovery afterwards;
//   mode 1: the answer a responder gives to multicast discovery (the requester takes 128-byte
//           specifiers and must ignore anything else);
//   mode 2: replies of legacy network modules (records of [length][bytes]), as the requester receives
//           them on its reply port;
//   mode 3: beacons (records of [length][bytes]) broadcast on the beacon port of a network interface,
//           as beacon discovery on that interface receives them; only a broker's 128-byte specifier
//           may be taken, and a valid beacon sent after them must still be found;
//   mode 4: datagrams (records of [length][bytes]) broadcast to the beacon port, where a real broker
//           serving an emulated hub takes beacon requests, as any host on the network can send them;
//           beacon discovery must still find the broker's specifier afterwards, and the broker, asked
//           by nobody else, must fall silent once its publishing time is over. The broker knows its
//           device's model only during this mode, so it leaves the requests of modes 0-3 unanswered.
// Nothing may crash, leak or hang.
//
// Input: [mode][payload...].

#include "broker/oServer_ZeroMQ.h"
#include "classes/Link.h"
#include "discovery/oDiscovery.h"
#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oMulticast.h"
#include "discovery/oMulticastResponder.h"
#include "fuzz_network/FuzzNetwork.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/HubProfile.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Corvanta::Helixwork::Link;

namespace {

constexpr const char* kModuleAddress = FuzzNetwork::kAddressB;

std::mutex payloadMutex;
std::vector<uint8_t> multicastAnswer; // what the responder answers
std::vector<std::vector<uint8_t>> legacyReplies;
std::vector<std::vector<uint8_t>> beacons;

linkSpec validSpec() {
    linkSpec spec{};
    oLinkSpec_InitBroker(&spec, 0x0A170001, 17, htonl(INADDR_LOOPBACK), 40000);
    return spec;
}

// The real responder, answering every request with the current answer bytes.
void responderLoop(oMulticastResponder* responder) {
    for (;;) {
        if (!oMulticastResponder_AwaitRequest(responder, 100)) continue;
        std::vector<uint8_t> answer;
        {
            std::lock_guard lock(payloadMutex);
            answer = multicastAnswer;
        }
        oMulticastResponder_Answer(responder, answer.data(), answer.size());
    }
}

// A legacy module on the veth peer: each request gets the current replies, then a valid one, so the
// requester (which stops at its first find) never waits for its time-out.
void legacyModuleLoop() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int on = 1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(oDISCOVERY_LEGACY_REQUEST_PORT);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    inet_pton(AF_INET, oDISCOVERY_LEGACY_GROUP, &membership.imr_multiaddr);
    inet_pton(AF_INET, kModuleAddress, &membership.imr_interface);
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        std::perror("legacy module");
        std::abort();
    }
    for (;;) {
        unsigned char request[64];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        if (recvfrom(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) < 0)
            continue;
        from.sin_port = htons(oDISCOVERY_LEGACY_REPLY_PORT);
        std::vector<std::vector<uint8_t>> replies;
        {
            std::lock_guard lock(payloadMutex);
            replies = legacyReplies;
        }
        unsigned char valid[oDISCOVERY_LEGACY_MESSAGE_SIZE] = {2, 10, 0x40, 0x9C, 1, 0, 0x17, 0x0A};
        valid[12] = 17;
        replies.emplace_back(valid, valid + sizeof valid);
        for (const auto& reply : replies)
            sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
}

uint32_t addressOf(const char* dotted) {
    in_addr address{};
    if (inet_pton(AF_INET, dotted, &address) != 1) std::abort();
    return address.s_addr;
}

// A broker on the veth peer: each beacon request it hears gets the current beacons, then a valid one,
// broadcast to the beacon port, so the requester (which stops at its first find) never listens out its
// whole time. A beacon that is the request itself is left out: the requester hears its own request
// anyway, and the broker would answer its own broadcast without end.
void beaconBrokerLoop() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int on = 1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(oDISCOVERY_BEACON_PORT);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        std::perror("beacon broker");
        std::abort();
    }
    sockaddr_in broadcast{};
    broadcast.sin_family = AF_INET;
    broadcast.sin_port = htons(oDISCOVERY_BEACON_PORT);
    broadcast.sin_addr.s_addr = addressOf(FuzzNetwork::kBroadcast);
    linkSpec valid{};
    oLinkSpec_InitBroker(&valid, 0x0A170002, 17, addressOf(kModuleAddress), 40001);
    for (;;) {
        unsigned char request[512];
        ssize_t n = recv(s, request, sizeof request, 0);
        if (n != static_cast<ssize_t>(oDISCOVERY_BEACON_REQUEST_SIZE) ||
            std::memcmp(request, oDISCOVERY_BEACON_REQUEST, oDISCOVERY_BEACON_REQUEST_SIZE) != 0)
            continue;
        std::vector<std::vector<uint8_t>> sent;
        {
            std::lock_guard lock(payloadMutex);
            sent = beacons;
        }
        sent.emplace_back(reinterpret_cast<const uint8_t*>(&valid),
                          reinterpret_cast<const uint8_t*>(&valid) + sizeof valid);
        for (const auto& beacon : sent)
            sendto(s, beacon.data(), beacon.size(), 0, reinterpret_cast<sockaddr*>(&broadcast),
                   sizeof broadcast);
    }
}

bool takeFirst(const linkSpec* spec, bool* found, void*) {
    if (spec == nullptr || found == nullptr) std::abort();
    *found = true;
    return false;
}

// The real broker of mode 4, on the veth peer, and what it announces there. It takes beacon requests
// on every interface, mode 3's too, and answers them while it knows its model.
struct RealBroker {
    std::unique_ptr<hubemu::HubEmulator> hub;
    std::unique_ptr<hubemu::TcpHubServer> tcp;
    uint32_t deviceLink = 0;
    oServer* server = nullptr;
    linkSpec announced{};
};

RealBroker realBroker;

// Steady-clock milliseconds.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The broker's beacons as any host on the network hears them.
std::atomic<uint64_t> brokerBeaconsHeard{0};
std::atomic<int64_t> lastBrokerBeaconMs{0};

void beaconListenerLoop(int s) {
    for (;;) {
        unsigned char beacon[512];
        const ssize_t n = recv(s, beacon, sizeof beacon, 0);
        if (n != static_cast<ssize_t>(sizeof(linkSpec)) ||
            std::memcmp(beacon, &realBroker.announced, sizeof(linkSpec)) != 0)
            continue;
        lastBrokerBeaconMs.store(nowMs());
        brokerBeaconsHeard.fetch_add(1);
    }
}

int udpSocket(uint32_t address, uint16_t port, bool shared) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int on = 1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = address;
    if (s < 0 || (shared && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        (shared && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        std::perror("udp socket");
        std::abort();
    }
    return s;
}

void destroyRealBroker() {
    oServer_Destroy(&realBroker.server);
    oLink_Destroy(&realBroker.deviceLink);
    realBroker.tcp.reset();
    realBroker.hub.reset();
}

void startRealBroker() {
    realBroker.hub = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::starling());
    realBroker.tcp = std::make_unique<hubemu::TcpHubServer>(*realBroker.hub);
    std::string error;
    if (!realBroker.tcp->start(&error)) {
        std::fprintf(stderr, "hub server: %s\n", error.c_str());
        std::abort();
    }
    realBroker.deviceLink = oLink_CreateTCPIP(realBroker.tcp->addressNetworkOrder(), realBroker.tcp->port());
    const uint32_t interface = addressOf(kModuleAddress);
    realBroker.server =
        realBroker.deviceLink ? oServer_Create(realBroker.deviceLink, interface, false) : nullptr;
    uint16_t port = 0;
    if (!realBroker.server || oServer_Start(realBroker.server) != oErrNone ||
        oServer_GetPort(realBroker.server, &port) != oErrNone) {
        std::fprintf(stderr, "the real broker does not start\n");
        std::abort();
    }
    oLinkSpec_InitBroker(&realBroker.announced, oLink_GetIdentifier(realBroker.deviceLink),
                         hubemu::kModelStarling, interface, port);
    // Before CZMQ's own clean-up at exit, which would pull the sockets from under the broker's actors.
    std::atexit(destroyRealBroker);
    std::thread(beaconListenerLoop, udpSocket(htonl(INADDR_ANY), oDISCOVERY_BEACON_PORT, true)).detach();
}

void setUp() {
    FuzzNetwork::enterPrivateNetwork(true);
    oMulticastResponder* responder = oMulticastResponder_Open();
    if (!responder) std::abort();
    std::thread(responderLoop, responder).detach();
    std::thread(legacyModuleLoop).detach();
    std::thread(beaconBrokerLoop).detach();
    startRealBroker();
}

// [length][bytes] records.
std::vector<std::vector<uint8_t>> records(const uint8_t* payload, size_t payloadSize) {
    std::vector<std::vector<uint8_t>> found;
    for (size_t at = 0; at < payloadSize;) {
        const size_t length = std::min<size_t>(payload[at], payloadSize - at - 1);
        found.emplace_back(payload + at + 1, payload + at + 1 + length);
        at += 1 + length;
    }
    return found;
}

// Beacon discovery's find: only a broker's client link can come from the network.
bool takeBrokerBeacon(const linkSpec* spec, bool* found, void* reference) {
    if (spec == nullptr || found == nullptr || spec->type != linkTypeOEther) std::abort();
    *static_cast<linkSpec*>(reference) = *spec;
    *found = true;
    return false;
}

// Mode 4's discovery: the real broker's specifier among any others (the beacon broker of mode 3
// answers too).
bool takeAnnounced(const linkSpec* spec, bool* found, void*) {
    if (spec == nullptr || found == nullptr) std::abort();
    if (std::memcmp(spec, &realBroker.announced, sizeof *spec) != 0) return true;
    *found = true;
    return false;
}

// How long without a beacon counts as silence: a publishing broker sends one every interval.
constexpr int64_t kQuietMs = 3 * oDISCOVERY_BEACON_INTERVAL_MS;
// What the broker may take beyond its publishing time on a busy machine (and under the sanitizers).
constexpr int64_t kSilenceSlackMs = 30000;

// Waits until the broker, which published when discovery asked it, falls silent again; nobody on the
// network asks it anything meanwhile. False when it is still publishing well after its time.
bool brokerFallsSilent(uint64_t heardBefore) {
    const int64_t deadline = nowMs() + oDISCOVERY_BEACON_PUBLISH_MS + kSilenceSlackMs;
    // The listener hears the beacons that discovery found, perhaps a little later than discovery did.
    while (brokerBeaconsHeard.load() == heardBefore) {
        if (nowMs() > deadline) {
            std::fprintf(stderr, "the broker's beacons never reached the network\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (nowMs() - lastBrokerBeaconMs.load() < kQuietMs) {
        if (nowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* payload = data + 1;
    const size_t payloadSize = size - 1;
    const linkSpec valid = validSpec();
    switch (data[0] % 5) {
    case 0: {
        {
            std::lock_guard lock(payloadMutex);
            multicastAnswer.assign(reinterpret_cast<const uint8_t*>(&valid),
                                   reinterpret_cast<const uint8_t*>(&valid) + sizeof valid);
        }
        oMulticast* sender = oMulticast_Create(
            0, oDISCOVERY_MULTICAST_GROUP, std::to_string(oDISCOVERY_MULTICAST_REQUEST_PORT).c_str(), true);
        if (!sender) std::abort();
        oMulticast_Send(sender, payload, payloadSize);
        oMulticast_Destroy(&sender);
        std::list<linkSpec> found;
        if (Link::sDiscover(linkTypeOEther, &found, 0) != oErrNone || found.empty() ||
            std::memcmp(&found.front(), &valid, sizeof valid) != 0) {
            std::fprintf(stderr, "the responder no longer answers after this datagram\n");
            std::abort();
        }
        break;
    }
    case 1: {
        {
            std::lock_guard lock(payloadMutex);
            multicastAnswer.assign(payload, payload + payloadSize);
        }
        std::list<linkSpec> found;
        Link::sDiscover(linkTypeOEther, &found, 0);
        if (found.size() > 1) std::abort();
        if (!found.empty() &&
            (payloadSize != sizeof(linkSpec) || std::memcmp(&found.front(), payload, payloadSize) != 0))
            std::abort();
        break;
    }
    case 2: {
        std::vector<std::vector<uint8_t>> replies = records(payload, payloadSize);
        {
            std::lock_guard lock(payloadMutex);
            legacyReplies = std::move(replies);
        }
        oDiscovery_EnumerateModules(linkTypeTCPIP, takeFirst, nullptr, 0);
        break;
    }
    case 3: {
        std::vector<std::vector<uint8_t>> sent = records(payload, payloadSize);
        const std::vector<uint8_t> request(oDISCOVERY_BEACON_REQUEST,
                                           oDISCOVERY_BEACON_REQUEST + oDISCOVERY_BEACON_REQUEST_SIZE);
        std::erase(sent, request);
        {
            std::lock_guard lock(payloadMutex);
            beacons = std::move(sent);
        }
        linkSpec taken{};
        if (oDiscovery_EnumerateModules(linkTypeOEther, takeBrokerBeacon, &taken,
                                        addressOf(FuzzNetwork::kAddressA)) != 1) {
            std::fprintf(stderr, "beacon discovery no longer finds a broker after these beacons\n");
            std::abort();
        }
        break;
    }
    default: {
        static const int sender = udpSocket(addressOf(FuzzNetwork::kAddressA), 0, false);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(oDISCOVERY_BEACON_PORT);
        to.sin_addr.s_addr = addressOf(FuzzNetwork::kBroadcast);
        {
            // The beacon broker of mode 3 answers every request, the ones below too: with its valid
            // beacon only, since an earlier input's beacon could claim this broker's serial number.
            std::lock_guard lock(payloadMutex);
            beacons.clear();
        }
        oServer_SetModel(realBroker.server, hubemu::kModelStarling);
        const uint64_t heardBefore = brokerBeaconsHeard.load();
        for (const auto& datagram : records(payload, payloadSize))
            sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (oDiscovery_EnumerateModules(linkTypeOEther, takeAnnounced, nullptr,
                                        addressOf(FuzzNetwork::kAddressA)) != 1) {
            std::fprintf(stderr, "beacon discovery no longer finds the broker after these datagrams\n");
            std::abort();
        }
        if (!brokerFallsSilent(heardBefore)) {
            std::fprintf(stderr, "the broker goes on publishing after these datagrams\n");
            std::abort();
        }
        oServer_SetModel(realBroker.server, 0);
        break;
    }
    }
    return 0;
}
