#pragma once
// The client stream's record, for the stream's own source and its tests.

#include "broker/oBrokerSockets.h"

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint16_t oZEROMQCLIENT_CHECK = 0x2C1E;

struct oZeroMQClient {
    uint16_t check = oZEROMQCLIENT_CHECK;
    zsock_t* server = nullptr; // the actor only
    // Receives the server DEALER's disconnect events (the actor only). The DEALER never reconnects: a
    // port whose broker went away may be taken by another, and its answers would be read as this one's.
    zsock_t* monitor = nullptr;
    std::atomic<bool> connectionLost{false}; // set by the actor, read by the reader thread
    oSocketPair outgoing;                    // bound end: the link's writer thread; connected end: the actor
    oSocketPair incoming;                    // bound end: the link's reader thread; connected end: the actor
    zactor_t* actor = nullptr;
    std::atomic<bool> actorDone{false};
    zpoller_t* poller = nullptr; // over the incoming bound end; the reader thread only
    // The frame being read out (reader thread only).
    zframe_t* frame = nullptr;
    size_t position = 0;
    size_t size = 0;

    // Every request goes out with a ticket (counting from 1, never 0), and its answer comes back with it.
    std::atomic<uint32_t> lastTicket{0};       // written by the writer thread
    std::atomic<uint32_t> forgottenThrough{0}; // answers up to this ticket are dropped
    std::atomic<uint32_t> readingTicket{0};    // the ticket of the frame being read out, 0 for none
};

// Stops the actor (signal, wait, destroy); frames stop moving between the server and the pairs.
void oZeroMQClient_StopActor(oZeroMQClient* client);
