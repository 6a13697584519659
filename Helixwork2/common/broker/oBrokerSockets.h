#pragma once
// ZeroMQ helpers shared by the broker server and the client stream.

#include "packet/oPacket.h"

#include <czmq.h>

#include <cstddef>
#include <string>

// A client that numbers its requests sends each as [packet frame, ticket frame] (the ticket: this many
// bytes, opaque to the broker), and gets every part of the answer back as [packet frame, ticket frame].
// Requests without a ticket, their answers and stream batches are single frames.
constexpr size_t oBROKER_TICKET_SIZE = 4;
// A client shared by several users (threads) names the user behind each request in a third frame,
// [packet frame, ticket frame, user frame] (the user: a number of this many bytes, in the client's byte
// order, opaque to the broker), so that the chunks of each user's byte-array writes are gathered apart.
// Without it, every request of the client counts as one user's.
constexpr size_t oBROKER_USER_SIZE = 8;

// How long an actor's poller waits before the actor looks at its own state again.
constexpr int oBROKER_ACTOR_WAIT_MS = 1000;

// Keeps CZMQ from installing its own signal handlers and sets up CZMQ and ZeroMQ once; call before any
// other CZMQ call.
void oBroker_PrepareCZMQ();

// The broker's and its clients' sockets are libzmq sockets made in CZMQ's context, not zsock_t objects:
// CZMQ's own constructors (zsock_new, and zactor_new for an actor's pipe) end the process when ZeroMQ
// cannot make a socket, as when no descriptor is left for its signal, and these report it instead.
// CZMQ's polymorphic calls (frames, messages, options, signals, zsock_resolve) take them as they are;
// bind, connect and close go through the calls below. CZMQ keeps count of them and closes any left
// open as the process exits, as it does for its own.

// CZMQ names the file and line that made a socket when it reports one left open at exit: the default
// arguments give the caller's. (__builtin_FILE and __builtin_LINE rather than std::source_location, which
// clang 14 cannot compile against g++ 12's standard library.)
// A new socket of that type, or null when ZeroMQ cannot make one (out of descriptors, or at ZeroMQ's
// limit of sockets). Made only through ZeroMQ's own call, which fails cleanly: no check beforehand that
// another thread could make stale.
void* oBroker_NewSocket(int type, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Closes the socket and nulls the pointer; nothing for null.
void oBroker_CloseSocket(void** socket, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Binds the socket to an inproc endpoint: 0, or -1 when the bind fails.
int oBroker_Bind(void* socket, const char* endpoint);
// Binds the socket to a TCP port of that IPv4 address (network byte order) that the system chooses:
// the port, or -1 when the bind fails. The listening socket is made here and handed to ZeroMQ, whose
// own bind would look the address up among the interfaces and end the process when no descriptor is
// left for that.
int oBroker_BindTcp(void* socket, uint32_t address);
// Connects the socket; false when the endpoint is refused.
bool oBroker_Connect(void* socket, const char* endpoint);

// A socket pair that never leaves the process: a DEALER bound to an inproc endpoint whose name no
// other pair shares, and a DEALER connected to it. Nothing outside the process can reach it.
struct oSocketPair {
    void* bound = nullptr;
    void* connected = nullptr;
    std::string endpoint; // empty until bound
    bool isBound = false;
    bool isConnected = false;
};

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
bool oBroker_SendPacket(void* socket, const oPacket* packet);
