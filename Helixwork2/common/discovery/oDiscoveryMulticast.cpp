// Discovery of device brokers on this computer by multicast over the loopback interface.

#include "discovery/oDiscoveryInternal.h"
#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oMulticast.h"

#include "support/oDefs.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace oDiscoveryDetail {

namespace {

oMulticast* openSocket(unsigned port, bool sender) {
    return oMulticast_Create(0, oDISCOVERY_MULTICAST_GROUP, std::to_string(port).c_str(), sender);
}

// A request port that a receiver can take has no responder behind it.
bool responderListens(unsigned slot) {
    oMulticast* probe = openSocket(oDISCOVERY_MULTICAST_REQUEST_PORT + slot, false);
    if (!probe) return true;
    oMulticast_Destroy(&probe);
    return false;
}

// Another discovery on this computer holds a responder's answer port while it waits for that
// responder's answer (at most the 1 s receive time-out); passing the responder by would leave its
// broker out of this discovery, so wait for the port, with a bound.
constexpr auto kHeldAnswerPortWait = std::chrono::seconds(3);

oMulticast* openAnswerReceiver(unsigned slot) {
    const auto deadline = std::chrono::steady_clock::now() + kHeldAnswerPortWait;
    for (;;) {
        oMulticast* receiver = openSocket(oDISCOVERY_MULTICAST_ANSWER_PORT + slot, false);
        if (receiver || errno != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) return receiver;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void askResponder(unsigned slot, Offerer& offerer, bool localOnly) {
    oMulticast* receiver = openAnswerReceiver(slot);
    oMulticast* sender = openSocket(oDISCOVERY_MULTICAST_REQUEST_PORT + slot, true);
    if (receiver && sender) {
        uint32_t request = oDISCOVERY_MULTICAST_REQUEST;
        if (oMulticast_Send(sender, &request, sizeof request) == sizeof request) {
            // More room than a specifier, so that a longer datagram is not taken for one.
            unsigned char answer[sizeof(linkSpec) + 1];
            long length = oMulticast_Receive(receiver, answer, sizeof answer);
            oDefs_DebugPrintf(oDEBUG_DISCOVERY, "multicast discovery: slot %u answered %ld bytes\n", slot,
                              length);
            if (length == static_cast<long>(sizeof(linkSpec))) {
                linkSpec spec;
                std::memcpy(&spec, answer, sizeof spec);
                if (!localOnly || spec.ipAddress == htonl(INADDR_LOOPBACK)) offerer.offerBrokerAnswer(spec);
            }
        }
    }
    oMulticast_Destroy(&receiver);
    oMulticast_Destroy(&sender);
}

} // namespace

void enumerateMulticast(Offerer& offerer, bool localOnly) {
    for (unsigned slot = 0; slot < oDISCOVERY_MULTICAST_SLOTS && !offerer.stopped(); ++slot) {
        if (responderListens(slot)) askResponder(slot, offerer, localOnly);
    }
}

} // namespace oDiscoveryDetail
