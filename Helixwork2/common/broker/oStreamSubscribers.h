#pragma once
// The clients of a broker that receive the device's stream samples, each with the streams it enabled.
// A client joins with its first stream-enable request and leaves when it disables the last of its
// streams, when it closes, or when a batch finds it gone, so batches go only to clients that still take
// them.
//
// Used by the broker actor only.

#include "packet/oPacket.h"

#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class oStreamSubscribers {
public:
    oStreamSubscribers() = default;
    ~oStreamSubscribers();
    oStreamSubscribers(const oStreamSubscribers&) = delete;
    oStreamSubscribers& operator=(const oStreamSubscribers&) = delete;

    // A client's request: a stream enable adds the stream (and the client, unless it is listed); a
    // stream disable removes the client's streams that it covers (an element of 0xFF in it covers any
    // value), and the client with its last stream. Other packets change nothing.
    void handleStreamControl(zframe_t* identity, const oPacket* packet);
    // The client is gone.
    void remove(zframe_t* identity);
    // Sends [identity, batch] to every subscriber without waiting, in the order they joined; one that the
    // socket (a ROUTER that reports unknown identities) no longer knows leaves the list. A subscriber that
    // does not keep up loses the batch.
    void send(void* frontend, zframe_t* batch);
    size_t size() const { return list_.size(); }

private:
    struct Subscriber {
        zframe_t* identity;
        std::vector<uint32_t> streams; // module, command, option and index, one byte each
    };
    std::vector<Subscriber>::iterator find(zframe_t* identity);
    void erase(std::vector<Subscriber>::iterator it);

    std::vector<Subscriber> list_;
};
