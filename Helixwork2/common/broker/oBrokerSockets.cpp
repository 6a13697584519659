#include "broker/oBrokerSockets.h"

#include "discovery/oDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// ZeroMQ's own backlog for the sockets it listens on.
constexpr int kListenBacklog = 100;

} // namespace

void oBroker_PrepareCZMQ() {
    oDiscovery_PrepareCZMQ();
    static std::once_flag once;
    std::call_once(once, [] {
        // ZeroMQ starts its I/O and reaper threads with the first socket of the process, and cannot
        // report a shortage of descriptors at that step as it does for every later socket: it is taken
        // here, at the first broker or client, rather than whenever a socket happens to come first.
        void* first = oBroker_NewSocket(ZMQ_DEALER);
        oBroker_CloseSocket(&first);
    });
}

void* oBroker_NewSocket(int type, const char* file, int line) {
    oDiscovery_PrepareCZMQ();
    // CZMQ's socket call without the check of zsock_new that ends the process: null when ZeroMQ
    // refuses, with CZMQ's defaults (linger, high-water marks) and its count of open sockets otherwise.
    return zsys_socket(type, file, static_cast<size_t>(line));
}

void oBroker_CloseSocket(void** socket, const char* file, int line) {
    if (!socket || !*socket) return;
    zsys_close(*socket, file, static_cast<size_t>(line));
    *socket = nullptr;
}

int oBroker_Bind(void* socket, const char* endpoint) {
    return socket && endpoint && zmq_bind(socket, endpoint) == 0 ? 0 : -1;
}

int oBroker_BindTcp(void* socket, uint32_t address) {
    if (!socket) return -1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    // As ZeroMQ sets up a listening socket of its own.
    const int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    socklen_t length = sizeof local;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener, kListenBacklog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        zmq_setsockopt(socket, ZMQ_USE_FD, &listener, sizeof listener) != 0) {
        close(listener);
        return -1;
    }
    // The endpoint's text is not read: the socket listens on the descriptor it was given, and closes it
    // as it closes.
    if (zmq_bind(socket, "tcp://0.0.0.0:0") != 0) {
        close(listener);
        return -1;
    }
    return ntohs(local.sin_port);
}

bool oBroker_Connect(void* socket, const char* endpoint) {
    return socket && endpoint && zmq_connect(socket, endpoint) == 0;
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
    pair->bound = oBroker_NewSocket(ZMQ_DEALER);
    pair->connected = oBroker_NewSocket(ZMQ_DEALER);
    if (!pair->bound || !pair->connected) return false;
    const std::string endpoint = oBroker_UniqueEndpoint(role);
    pair->isBound = oBroker_Bind(pair->bound, endpoint.c_str()) == 0;
    if (!pair->isBound) return false;
    pair->endpoint = endpoint;
    pair->isConnected = oBroker_Connect(pair->connected, endpoint.c_str());
    return pair->isConnected;
}

void oSocketPair_Destroy(oSocketPair* pair) {
    if (!pair) return;
    oBroker_CloseSocket(&pair->bound);
    oBroker_CloseSocket(&pair->connected);
    pair->isBound = pair->isConnected = false;
    pair->endpoint.clear();
}

bool oBroker_SendPacket(void* socket, const oPacket* packet) {
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    const uint32_t size = oPacket_ToWire(packet, wire, sizeof wire);
    if (!socket || size == 0) return false;
    zframe_t* frame = zframe_new(wire, size);
    if (!frame) return false;
    if (zframe_send(&frame, socket, ZFRAME_DONTWAIT) == 0) return true;
    zframe_destroy(&frame);
    return false;
}

void oBroker_DrainEventfd(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) == sizeof count) {
    }
}
