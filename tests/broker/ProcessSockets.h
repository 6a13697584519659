#pragma once
// Lists the TCP sockets of this process that listen for connections, so a test can tell which
// endpoints other local processes could connect to.

#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "process_stats/ProcessStats.h"

namespace brokertest {

// Socket inodes; a test compares two lists, since sockets closed earlier may linger a moment.
inline std::set<std::string> listeningTcpSocketsOfThisProcess() {
    std::set<std::string> listening;
    helix::procstats::forEachTcpSocket(getpid(), [&](const helix::procstats::TcpSocket& socket) {
        if (socket.state == helix::procstats::kTcpListen) listening.insert(socket.inode);
    });
    return listening;
}

// Listening sockets in after that were not in before.
inline size_t newListeningSockets(const std::set<std::string>& before, const std::set<std::string>& after) {
    size_t count = 0;
    for (const std::string& inode : after)
        count += before.count(inode) == 0;
    return count;
}

// The TCP sockets this process still holds open towards the port (any state): a client's socket is
// closed once ZeroMQ has seen its connection end.
inline size_t tcpSocketsOfThisProcessTo(uint16_t port) {
    size_t count = 0;
    helix::procstats::forEachTcpSocket(
        getpid(), [&](const helix::procstats::TcpSocket& socket) { count += socket.remotePort == port; });
    return count;
}

} // namespace brokertest
