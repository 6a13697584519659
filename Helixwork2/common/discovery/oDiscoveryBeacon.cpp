// Discovery of device brokers on a network interface by UDP broadcast beacons.

#include "discovery/oDiscoveryInternal.h"
#include "discovery/oDiscoveryProtocol.h"

#include "support/oDefs.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace oDiscoveryDetail {

namespace {

// How long the requester listens for beacons. A time, not a number of beacons: anyone on the network
// (other requesters, foreign beacons on the port) may send any number of them.
constexpr auto kListenTime = std::chrono::milliseconds(22 * oDISCOVERY_BEACON_INTERVAL_MS);

void listen(zactor_t* beacon, Offerer& offerer, uint32_t hostAddress, bool localOnly) {
    const auto end = std::chrono::steady_clock::now() + kListenTime;
    while (!offerer.stopped()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        zsock_set_rcvtimeo(beacon,
                           static_cast<int>(std::min<long long>(left, oDISCOVERY_BEACON_INTERVAL_MS)));
        char* sender = zstr_recv(beacon);
        if (!sender) continue; // a quiet receive period
        zframe_t* content = zframe_recv(beacon);
        // Requests of other requesters and any other foreign beacon have another size.
        if (content && zframe_size(content) == sizeof(linkSpec)) {
            linkSpec spec;
            std::memcpy(&spec, zframe_data(content), sizeof spec);
            oDefs_DebugPrintf(oDEBUG_DISCOVERY, "beacon discovery: %s announces %08X\n", sender,
                              spec.serialNumber);
            bool reachable =
                !localOnly || spec.ipAddress == htonl(INADDR_LOOPBACK) || spec.ipAddress == hostAddress;
            if (reachable) offerer.offerBrokerAnswer(spec);
        }
        zframe_destroy(&content);
        zstr_free(&sender);
    }
}

} // namespace

void enumerateBeacon(Offerer& offerer, uint32_t interfaceAddress, bool localOnly) {
    char dotted[INET_ADDRSTRLEN];
    if (oDiscovery_ConvertIPv4Interface(interfaceAddress, dotted, sizeof dotted) == 0) return;
    oDiscovery_PrepareCZMQ();
    // The beacon takes its interface from CZMQ's process-wide setting.
    std::lock_guard lock(interfaceSettingMutex());
    std::string saved = zsys_interface() ? zsys_interface() : "";
    zsys_set_interface(dotted);

    if (zactor_t* beacon = zactor_new(zbeacon, nullptr)) {
        zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(oDISCOVERY_BEACON_PORT));
        char* hostname = zstr_recv(beacon);
        in_addr host{};
        if (hostname && *hostname && inet_pton(AF_INET, hostname, &host) == 1) {
            zsock_send(beacon, "sbi", "PUBLISH", oDISCOVERY_BEACON_REQUEST, oDISCOVERY_BEACON_REQUEST_SIZE,
                       oDISCOVERY_BEACON_INTERVAL_MS);
            zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
            listen(beacon, offerer, host.s_addr, localOnly);
            zstr_sendx(beacon, "SILENCE", nullptr);
            zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
        }
        zstr_free(&hostname);
        zactor_destroy(&beacon);
    }
    zsys_set_interface(saved.c_str());
}

} // namespace oDiscoveryDetail
