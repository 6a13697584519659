#pragma once
// IPv4 multicast UDP sockets for discovery on this computer. A receiver is bound to the group address
// itself, so it hears only datagrams sent to the group, never unicast aimed at its port.

#include <cstddef>
#include <cstdint>

struct addrinfo;

struct oMulticast {
    int socket;
    addrinfo* group;            // group address and port
    addrinfo* bindAddress;      // receiver: group and port; sender: interface and port 0
    addrinfo* interfaceAddress; // the interface the group is used on
    bool sender;
};

// Opens a multicast socket for group (dotted text) and port (decimal text) on the interface, an IPv4
// address in network byte order; 0 and 127.0.0.1 both mean the loopback interface. A receiver binds
// the group and port without address reuse, so a port that another receiver holds gives null. Every
// socket joins the group on the interface, sends through it with TTL 1 and loop-back on, and waits at
// most 1 s in a receive. Null on any failure, with nothing left open and errno telling why
// (EADDRINUSE: another receiver holds the port).
oMulticast* oMulticast_Create(uint32_t interfaceAddress, const char* group, const char* port, bool sender);

// Sends length bytes to the group and port: the count sent, -1 on failure, -2 for a null socket, -3 for
// a receiver.
long oMulticast_Send(oMulticast* socket, const void* bytes, size_t length);

// Receives one datagram, at most size bytes of it: its length, -1 on failure or after the 1 s time-out,
// -2 for a null socket, -3 for a sender.
long oMulticast_Receive(oMulticast* socket, void* buffer, size_t size);

// Closes the socket, frees the record and nulls the caller's pointer: 0, or -2 for a null socket.
int oMulticast_Destroy(oMulticast** socket);
