#include "broker/oBrokerSockets.h"

#include "discovery/oDiscovery.h"
#include "support/oTime.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

void oBroker_PrepareCZMQ() {
    oDiscovery_PrepareCZMQ();
}

zsock_t* oBroker_NewSocket(int type) {
    // CZMQ's constructor ends the process when ZeroMQ cannot make the socket, as when no descriptor is
    // left for the socket's signal. So a few descriptors are taken and given back first (a descriptor's
    // close takes effect at once, unlike a ZeroMQ socket's): when they cannot be had, no socket is made.
    constexpr int kSpare = 4;
    int taken[kSpare];
    int count = 0;
    while (count < kSpare && (taken[count] = eventfd(0, EFD_CLOEXEC)) >= 0)
        ++count;
    for (int i = 0; i < count; ++i)
        close(taken[i]);
    if (count < kSpare) return nullptr;
    oBroker_PrepareCZMQ();
    return zsock_new(type);
}

std::string oBroker_UniqueEndpoint(const char* role) {
    static std::atomic<uint64_t> counter{0};
    char name[128];
    std::snprintf(name, sizeof name, "inproc://helixwork-%s-%ld-%llu", role ? role : "pair",
                  static_cast<long>(getpid()), static_cast<unsigned long long>(++counter));
    return name;
}

bool oSocketPair_Open(oSocketPair* pair, const char* role) {
    if (!pair) return false;
    oBroker_PrepareCZMQ();
    pair->bound = zsock_new(ZMQ_DEALER);
    pair->connected = zsock_new(ZMQ_DEALER);
    if (!pair->bound || !pair->connected) return false;
    const std::string endpoint = oBroker_UniqueEndpoint(role);
    pair->isBound = zsock_bind(pair->bound, "%s", endpoint.c_str()) == 0;
    if (!pair->isBound) return false;
    pair->endpoint = endpoint;
    pair->isConnected = zsock_connect(pair->connected, "%s", endpoint.c_str()) == 0;
    return pair->isConnected;
}

void oSocketPair_Destroy(oSocketPair* pair) {
    if (!pair) return;
    zsock_destroy(&pair->bound);
    zsock_destroy(&pair->connected);
    pair->isBound = pair->isConnected = false;
    pair->endpoint.clear();
}

bool oBroker_SendPacket(zsock_t* socket, const oPacket* packet) {
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    const uint32_t size = oPacket_ToWire(packet, wire, sizeof wire);
    if (!socket || size == 0) return false;
    zframe_t* frame = zframe_new(wire, size);
    if (!frame) return false;
    if (zframe_send(&frame, socket, ZFRAME_DONTWAIT) == 0) return true;
    zframe_destroy(&frame);
    return false;
}

void oBroker_StopActor(zactor_t** actor, const std::atomic<bool>& done) {
    if (!actor || !*actor) return;
    zactor_destroy(actor);
    // The actor has returned once its stop was acknowledged: the wait is bounded and short.
    for (int i = 0; i < 500 && !done.load(std::memory_order_acquire); ++i)
        oTime_MSSleep(10);
}

void oBroker_DrainEventfd(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) == sizeof count) {
    }
}
