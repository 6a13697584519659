// Discovery datagrams from anyone on the network, inside a private network namespace of this process
// (loopback and a veth pair), so nothing leaves it and no port is shared with other programs:
//   mode 0: a datagram to the multicast responder's request port, as any process can send it; the
//           responder must still answer a real discovery afterwards;
//   mode 1: the answer a responder gives to multicast discovery (the requester takes 128-byte
//           specifiers and must ignore anything else);
//   mode 2: replies of legacy network modules (records of [length][bytes]), as the requester receives
//           them on its reply port.
// Nothing may crash, leak or hang.
//
// Input: [mode][payload...].

#include "classes/Link.h"
#include "discovery/oDiscovery.h"
#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oMulticast.h"
#include "discovery/oMulticastResponder.h"
#include "fuzz_network/FuzzNetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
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
        if (recvfrom(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) < 0) continue;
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

bool takeFirst(const linkSpec* spec, bool* found, void*) {
    if (spec == nullptr || found == nullptr) std::abort();
    *found = true;
    return false;
}

void setUp() {
    FuzzNetwork::enterPrivateNetwork(true);
    oMulticastResponder* responder = oMulticastResponder_Open();
    if (!responder) std::abort();
    std::thread(responderLoop, responder).detach();
    std::thread(legacyModuleLoop).detach();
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
    switch (data[0] % 3) {
    case 0: {
        {
            std::lock_guard lock(payloadMutex);
            multicastAnswer.assign(reinterpret_cast<const uint8_t*>(&valid),
                                   reinterpret_cast<const uint8_t*>(&valid) + sizeof valid);
        }
        oMulticast* sender = oMulticast_Create(0, oDISCOVERY_MULTICAST_GROUP,
                                               std::to_string(oDISCOVERY_MULTICAST_REQUEST_PORT).c_str(), true);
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
        if (!found.empty() && (payloadSize != sizeof(linkSpec) || std::memcmp(&found.front(), payload, payloadSize) != 0))
            std::abort();
        break;
    }
    default: {
        std::vector<std::vector<uint8_t>> replies;
        for (size_t at = 0; at < payloadSize;) {
            const size_t length = std::min<size_t>(payload[at], payloadSize - at - 1);
            replies.emplace_back(payload + at + 1, payload + at + 1 + length);
            at += 1 + length;
        }
        {
            std::lock_guard lock(payloadMutex);
            legacyReplies = std::move(replies);
        }
        oDiscovery_EnumerateModules(linkTypeTCPIP, takeFirst, nullptr, 0);
        break;
    }
    }
    return 0;
}
