#pragma once
// ZeroMQ helpers shared by the broker server and the client stream.

#include "packet/oPacket.h"

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <string>

// A client that numbers its requests sends each as [packet frame, ticket frame] (the ticket: this many
// bytes, opaque to the broker), and gets every part of the answer back as [packet frame, ticket frame].
// Requests without a ticket, their answers and stream batches are single frames.
constexpr size_t oBROKER_TICKET_SIZE = 4;

// How long an actor's poller waits before the actor looks at its own state again.
constexpr int oBROKER_ACTOR_WAIT_MS = 1000;

// Keeps CZMQ from installing its own signal handlers; call before any other CZMQ call.
void oBroker_PrepareCZMQ();

// A socket pair that never leaves the process: a DEALER bound to an inproc endpoint whose name no
// other pair shares, and a DEALER connected to it. Nothing outside the process can reach it.
struct oSocketPair {
    zsock_t* bound = nullptr;
    zsock_t* connected = nullptr;
    std::string endpoint; // empty until bound
    bool isBound = false;
    bool isConnected = false;
};

// A new socket of that type, or null when the process is (nearly) out of file descriptors, where CZMQ's
// own constructor would end the process. (ZeroMQ's own limit on sockets still ends it: the process stays
// far below it.)
zsock_t* oBroker_NewSocket(int type);

// A new unique inproc endpoint name; role names the pair in it, for debugging.
std::string oBroker_UniqueEndpoint(const char* role);

// Creates both DEALERs, binds one and connects the other. True when the pair is bound and connected;
// whatever was made stays in the pair for oSocketPair_Destroy.
bool oSocketPair_Open(oSocketPair* pair, const char* role);
// Destroys the bound end, then the connected end.
void oSocketPair_Destroy(oSocketPair* pair);

// Empties a non-blocking eventfd that woke a poll.
void oBroker_DrainEventfd(int fd);

// Sends the packet as one packet frame without waiting: false when the socket would block.
bool oBroker_SendPacket(zsock_t* socket, const oPacket* packet);

// Stops the actor (signal, wait for its exit, destroy) and waits for the flag it sets as its last step:
// libzmq's hand-over is invisible to ThreadSanitizer, the flag lets the stopping thread see what the
// actor did. Nothing happens for a null actor.
void oBroker_StopActor(zactor_t** actor, const std::atomic<bool>& done);
