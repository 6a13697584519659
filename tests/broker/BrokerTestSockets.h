#pragma once
// Small helpers of the broker tests: an in-process socket pair and frame reception with a time-out.

#include "broker/oBrokerPacket.h"
#include "broker/oBrokerSockets.h"

#include <czmq.h>

#include <optional>
#include <vector>

namespace brokertest {

inline oPacket makePacket(uint8_t address, std::vector<uint8_t> data) {
    return oBroker_MakePacket(address, static_cast<uint8_t>(data.size()), data.data());
}

// A chunk of a byte-array write to module 6, class 0x25, option 5, index 1: 28 data bytes whose last
// is the sequence byte.
inline oPacket makeChunk(uint8_t sequenceByte, uint8_t fill = 0x11, uint8_t command = 0x25) {
    std::vector<uint8_t> data(28, fill);
    data[0] = command;
    data[1] = 0x85;
    data[2] = 0x21;
    data[27] = sequenceByte;
    return makePacket(0x06, data);
}

// The bytes of the next frame on the socket, or nothing within the wait.
inline std::optional<std::vector<uint8_t>> receiveFrame(void* socket, int waitMs = 1000) {
    zsock_set_rcvtimeo(socket, waitMs);
    zframe_t* frame = zframe_recv(socket);
    if (!frame) return std::nullopt;
    std::vector<uint8_t> bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return bytes;
}

// A ROUTER bound to exactly this loopback port, as a broker started later would take it; retried for
// a few seconds while the port's previous socket closes. Null when the port stays taken.
inline zsock_t* routerOnPort(uint16_t port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        zsock_t* router = zsock_new(ZMQ_ROUTER);
        if (!router) return nullptr;
        if (zsock_bind(router, "tcp://127.0.0.1:%u", static_cast<unsigned>(port)) == port) return router;
        zsock_destroy(&router);
        zclock_sleep(10);
    }
    return nullptr;
}

inline std::vector<uint8_t> wireOf(const oPacket& packet) {
    std::vector<uint8_t> wire(oPACKET_MAX_WIRE_SIZE);
    wire.resize(oPacket_ToWire(&packet, wire.data(), static_cast<uint32_t>(wire.size())));
    return wire;
}

class Pair {
public:
    Pair() { ok_ = oSocketPair_Open(&pair_, "test"); }
    ~Pair() { oSocketPair_Destroy(&pair_); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    bool ok() const { return ok_; }
    void* bound() { return pair_.bound; }
    void* connected() { return pair_.connected; }

private:
    oSocketPair pair_;
    bool ok_ = false;
};

} // namespace brokertest
