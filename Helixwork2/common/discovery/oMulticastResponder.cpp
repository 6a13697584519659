/*
 * Answers discovery requests over multicast on this computer. Open claims the lowest free slot k:
 * it takes a receiver on request port 9850+k and a sender to answer port 9950+k. AwaitRequest
 * waits for a valid request, Answer sends bytes back, and Serve does both with a linkSpec. Close
 * releases both sockets and the record.
 */
#include "discovery/oMulticastResponder.h"

#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oMulticast.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

struct oMulticastResponder {
    oMulticast* receiver;
    oMulticast* sender;
    unsigned slot;
};

namespace {

oMulticast* openSocket(uint16_t port, bool sender) {
    return oMulticast_Create(0, oDISCOVERY_MULTICAST_GROUP, std::to_string(port).c_str(), sender);
}

} // namespace

oMulticastResponder* oMulticastResponder_Open() {
    // A request port that another responder holds fails to bind, so the inner loop stops at the
    // first free one. If the answer sender cannot be opened, the receiver is released and the scan
    // starts over from slot 0, for at most 50 attempts.
    for (unsigned attempt = 0; attempt < oDISCOVERY_MULTICAST_SLOTS; ++attempt) {
        oMulticast* receiver = nullptr;
        unsigned slot = 0;
        for (; slot < oDISCOVERY_MULTICAST_SLOTS && !receiver; ++slot)
            receiver = openSocket(oDISCOVERY_MULTICAST_REQUEST_PORT + slot, false);
        if (!receiver) return nullptr;
        // After the successful open the loop's increment still runs once, so the decrement
        // recovers the slot. For example, an open at slot 3 leaves slot at 4, and it returns to 3
        // here.
        --slot;
        oMulticast* sender = openSocket(oDISCOVERY_MULTICAST_ANSWER_PORT + slot, true);
        if (!sender) {
            oMulticast_Destroy(&receiver);
            continue;
        }
        auto* responder = static_cast<oMulticastResponder*>(std::calloc(1, sizeof(oMulticastResponder)));
        if (!responder) {
            oMulticast_Destroy(&receiver);
            oMulticast_Destroy(&sender);
            return nullptr;
        }
        *responder = {receiver, sender, slot};
        return responder;
    }
    return nullptr;
}

unsigned oMulticastResponder_Slot(const oMulticastResponder* responder) {
    return responder ? responder->slot : 0;
}

int oMulticastResponder_Descriptor(const oMulticastResponder* responder) {
    // This exposes the receiver's socket so a caller can poll it in its own loop.
    return responder ? responder->receiver->socket : -1;
}

bool oMulticastResponder_AwaitRequest(oMulticastResponder* responder, int timeoutMs) {
    if (!responder) return false;
    pollfd readable{responder->receiver->socket, POLLIN, 0};
    // A negative time-out becomes 0, so the call only checks and returns at once. A time-out, a
    // poll error or a readiness other than readable gives false.
    if (poll(&readable, 1, timeoutMs < 0 ? 0 : timeoutMs) != 1 || !(readable.revents & POLLIN)) return false;
    // Read into more room than a request needs, so a longer datagram cannot pass for one.
    unsigned char datagram[16];
    // Poll has already reported a datagram, so MSG_DONTWAIT only keeps a vanished one from
    // blocking.
    ssize_t length = recv(responder->receiver->socket, datagram, sizeof datagram, MSG_DONTWAIT);
    if (length != sizeof(uint32_t)) return false;
    uint32_t request;
    std::memcpy(&request, datagram, sizeof request);
    // Both sides compare the value in host byte order, which works because sender and receiver
    // share the host.
    return request == oDISCOVERY_MULTICAST_REQUEST;
}

long oMulticastResponder_Answer(oMulticastResponder* responder, const void* bytes, size_t length) {
    if (!responder) return -2;
    return oMulticast_Send(responder->sender, bytes, length);
}

bool oMulticastResponder_Serve(oMulticastResponder* responder, const linkSpec* answer, int timeoutMs) {
    // A null answer is checked after the wait, so a request that arrives is still consumed with no
    // reply sent.
    if (!oMulticastResponder_AwaitRequest(responder, timeoutMs) || !answer) return false;
    return oMulticastResponder_Answer(responder, answer, sizeof(linkSpec)) ==
           static_cast<long>(sizeof(linkSpec));
}

void oMulticastResponder_Close(oMulticastResponder** responder) {
    if (!responder || !*responder) return;
    oMulticast_Destroy(&(*responder)->receiver);
    oMulticast_Destroy(&(*responder)->sender);
    // Both sockets are destroyed before the record is freed, and the caller's pointer ends up
    // null.
    std::free(*responder);
    *responder = nullptr;
}
