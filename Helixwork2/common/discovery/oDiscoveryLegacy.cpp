// Legacy UDP discovery of network modules: a request to a multicast group through every interface,
// replies from the modules to a fixed port.

#include "discovery/oDiscoveryInternal.h"
#include "discovery/oDiscoveryProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace oDiscoveryDetail {

namespace {

// A module flooding replies must not keep the caller forever.
constexpr auto kLongestDiscovery = std::chrono::seconds(30);

// Returns a UDP socket bound to the reply port on every local address, or -1. A socket that fails
// to be set up is closed first. Its 2 s receive time-out is what ends the receive loop in
// enumerateLegacy once replies stop coming.
int openListener() {
    int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (listener < 0) return -1;
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(oDISCOVERY_LEGACY_REPLY_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    timeval timeout{2, 0};
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// Sends one request through the interface (network byte order; 0: the default interface).
bool sendRequest(uint32_t interfaceAddress) {
    int requester = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (requester < 0) return false;
    int on = 1;
    // interfaceAddress is already in network byte order, so it goes into the in_addr as it stands.
    in_addr outgoing{interfaceAddress};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(oDISCOVERY_LEGACY_REQUEST_PORT);
    inet_pton(AF_INET, oDISCOVERY_LEGACY_GROUP, &group.sin_addr);
    // The request is 16 bytes: the first is 1 and aggregate initialisation makes the rest zero.
    unsigned char request[oDISCOVERY_LEGACY_MESSAGE_SIZE] = {1};
    // This is true only when every step succeeds, and the steps run in order. With 0 the
    // IP_MULTICAST_IF step is skipped, so the kernel picks the outgoing interface. A short sendto
    // counts as a failure.
    bool sent = setsockopt(requester, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                (interfaceAddress == 0 ||
                 setsockopt(requester, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0) &&
                sendto(requester, request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group),
                       sizeof group) == static_cast<ssize_t>(sizeof request);
    // Each interface gets its own socket, and it is closed whether or not the send worked.
    close(requester);
    return sent;
}

bool sendRequests() {
    uint32_t interfaces[oDISCOVERY_MAX_INTERFACES];
    size_t count = oDiscovery_GetIPv4Interfaces(interfaces, oDISCOVERY_MAX_INTERFACES);
    bool anySent = false;
    size_t usable = 0;
    for (size_t i = 0; i < count; ++i) {
        if (interfaces[i] == 0 || interfaces[i] == htonl(INADDR_LOOPBACK)) continue;
        ++usable;
        // The send is written before the ||, so it still runs after an earlier success. Swapping
        // the operands would stop at the first interface that worked.
        anySent = sendRequest(interfaces[i]) || anySent;
    }
    if (usable == 0) anySent = sendRequest(0);
    return anySent;
}

// Reads the reply's fields. Byte 1 is the module address. Bytes 2–3 are the port, low byte first.
// Bytes 4–7 are the serial number, low byte first. Byte 12 is the model. For example, bytes 4..7 =
// 78 56 34 12 give 0x12345678, and port bytes 10 27 give 10000. The module serves as its own
// router, and the sender's address is kept in network byte order.
linkSpec specFromReply(const unsigned char* reply, uint32_t from) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serialNumber = static_cast<uint32_t>(reply[4]) | static_cast<uint32_t>(reply[5]) << 8 |
                        static_cast<uint32_t>(reply[6]) << 16 | static_cast<uint32_t>(reply[7]) << 24;
    spec.routerSerialNumber = spec.serialNumber;
    spec.module = reply[1];
    spec.router = reply[1];
    spec.port = static_cast<uint32_t>(reply[2]) | static_cast<uint32_t>(reply[3]) << 8;
    spec.model = reply[12];
    spec.ipAddress = from;
    return spec;
}

} // namespace

// The listener is opened before any request is sent, so that a fast reply already finds the port
// bound. The loop ends when the callback stops it, after 30 s, or when recvfrom fails, which
// includes the 2 s time-out. Datagrams of any length other than 16 bytes are skipped.
void enumerateLegacy(Offerer& offerer) {
    int listener = openListener();
    if (listener < 0) return;
    if (sendRequests()) {
        auto deadline = std::chrono::steady_clock::now() + kLongestDiscovery;
        while (!offerer.stopped() && std::chrono::steady_clock::now() < deadline) {
            // More room than a reply, so that a longer datagram is not taken for one.
            unsigned char reply[oDISCOVERY_LEGACY_MESSAGE_SIZE + 1];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t length =
                recvfrom(listener, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length < 0) break;
            if (length == static_cast<ssize_t>(oDISCOVERY_LEGACY_MESSAGE_SIZE))
                offerer.offer(specFromReply(reply, from.sin_addr.s_addr));
        }
    }
    // The listener is closed on every path after it was opened, including when no request could be
    // sent.
    close(listener);
}

} // namespace oDiscoveryDetail
