/*
 * Builds IPv4 multicast sockets for discovery on this computer. oMulticast_Create resolves the
 * group, the interface and the bind address into addrinfo records, then opens a socket that
 * configure sets up. Every failure on the way goes through release, which frees whatever was built
 * so far and keeps errno. Send and Receive check the socket's role before using it, and Destroy
 * releases it.
 */
#include "discovery/oMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Only numeric addresses and ports are accepted, so no name lookup happens. Any failure gives
// null.
addrinfo* resolveDatagramAddress(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, port, &hints, &result) != 0) return nullptr;
    return result;
}

// This reads the record as sockaddr_in, which holds because the hints above restrict the family to
// AF_INET.
in_addr addressOf(const addrinfo* info) {
    return reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr;
}

// Keeps errno as the failure left it, so callers can tell a held port from other failures.
void release(oMulticast* m) {
    // Release also handles a half-built record: a socket of -1 and null address records are
    // skipped.
    const int error = errno;
    if (m->socket >= 0) close(m->socket);
    if (m->group) freeaddrinfo(m->group);
    if (m->bindAddress) freeaddrinfo(m->bindAddress);
    if (m->interfaceAddress) freeaddrinfo(m->interfaceAddress);
    std::free(m);
    errno = error;
}

bool configure(oMulticast* m) {
    int off = 0;
    // Address reuse is turned off, so a second bind to the same group and port fails with
    // EADDRINUSE. Responders rely on this to claim slots, and discovery relies on it to tell which
    // slots have a responder.
    if (setsockopt(m->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
    if (bind(m->socket, m->bindAddress->ai_addr, m->bindAddress->ai_addrlen) != 0) return false;

    ip_mreq membership{};
    membership.imr_multiaddr = addressOf(m->group);
    membership.imr_interface = addressOf(m->interfaceAddress);
    if (setsockopt(m->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return false;
    // Only this socket's own membership counts, not groups other sockets of the host joined elsewhere.
    if (setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) return false;
    in_addr outgoing = addressOf(m->interfaceAddress);
    if (setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) return false;
    // A TTL of 1 keeps the datagrams from being routed beyond the local link.
    unsigned char ttl = 1;
    if (setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return false;
    timeval timeout{1, 0};
    if (setsockopt(m->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
    // Loop-back must be on, because senders and receivers are on the same host.
    unsigned char loop = 1;
    if (setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return false;
    return true;
}

} // namespace

oMulticast* oMulticast_Create(uint32_t interfaceAddress, const char* group, const char* port, bool sender) {
    if (!group || !port) {
        errno = EINVAL;
        return nullptr;
    }
    if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
    char interfaceText[INET_ADDRSTRLEN] = {};
    in_addr interfaceIn{interfaceAddress};
    // The interface is turned into dotted text because resolveDatagramAddress takes text.
    if (!inet_ntop(AF_INET, &interfaceIn, interfaceText, sizeof interfaceText)) return nullptr;

    auto* m = static_cast<oMulticast*>(std::calloc(1, sizeof(oMulticast)));
    if (!m) {
        errno = ENOMEM;
        return nullptr;
    }
    // Starting at -1 lets release skip close when the socket was never opened.
    m->socket = -1;
    m->sender = sender;
    m->group = resolveDatagramAddress(group, port);
    m->interfaceAddress = resolveDatagramAddress(interfaceText, "0");
    // A receiver binds the group itself: binding the wildcard address would also let unicast from the
    // network reach it.
    m->bindAddress =
        sender ? resolveDatagramAddress(interfaceText, "0") : resolveDatagramAddress(group, port);
    if (!m->group || !m->interfaceAddress || !m->bindAddress ||
        !IN_MULTICAST(ntohl(addressOf(m->group).s_addr))) {
        errno = EINVAL;
        release(m);
        return nullptr;
    }
    m->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // When socket, bind or setsockopt fails, release keeps the errno it set, such as EADDRINUSE
    // from bind.
    if (m->socket < 0 || !configure(m)) {
        release(m);
        return nullptr;
    }
    return m;
}

long oMulticast_Send(oMulticast* socket, const void* bytes, size_t length) {
    if (!socket) return -2;
    if (!socket->sender) return -3;
    if (!bytes && length) return -1;
    ssize_t sent = sendto(socket->socket, bytes, length, MSG_NOSIGNAL, socket->group->ai_addr,
                          socket->group->ai_addrlen);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

long oMulticast_Receive(oMulticast* socket, void* buffer, size_t size) {
    if (!socket) return -2;
    if (socket->sender) return -3;
    if (!buffer && size) return -1;
    // This blocks for at most the 1 s receive time-out. A longer datagram is cut to size, so
    // callers pass one byte more than they expect in order to tell the two apart.
    ssize_t received = recv(socket->socket, buffer, size, 0);
    return received < 0 ? -1 : static_cast<long>(received);
}

int oMulticast_Destroy(oMulticast** socket) {
    if (!socket || !*socket) return -2;
    release(*socket);
    *socket = nullptr;
    return 0;
}
