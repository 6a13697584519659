#pragma once
// Lists the TCP sockets of this process that listen for connections, so a test can tell which
// endpoints other local processes could connect to.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace brokertest {

inline std::set<std::string> socketInodesOfThisProcess() {
    std::set<std::string> inodes;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    return inodes;
}

// One row of the kernel's TCP tables for a socket this process holds.
struct TcpSocketRow {
    std::string remote; // address:port, in hexadecimal
    std::string state;  // "0A" listens
    std::string inode;
};

// Calls visit for each TCP socket (IPv4 and IPv6) this process holds.
template <class Visit> void forEachTcpSocketOfThisProcess(Visit visit) {
    const std::set<std::string> inodes = socketInodesOfThisProcess();
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line); // header
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, queues, timer, retransmits, uid, timeout;
            TcpSocketRow row;
            fields >> slot >> local >> row.remote >> row.state >> queues >> timer >> retransmits >> uid >>
                timeout >> row.inode;
            if (inodes.count(row.inode)) visit(row);
        }
    }
}

// Socket inodes; a test compares two lists, since sockets closed earlier may linger a moment.
inline std::set<std::string> listeningTcpSocketsOfThisProcess() {
    std::set<std::string> listening;
    forEachTcpSocketOfThisProcess([&](const TcpSocketRow& row) {
        if (row.state == "0A") listening.insert(row.inode);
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
    forEachTcpSocketOfThisProcess([&](const TcpSocketRow& row) {
        const size_t colon = row.remote.rfind(':');
        if (colon != std::string::npos) count += std::stoul(row.remote.substr(colon + 1), nullptr, 16) == port;
    });
    return count;
}

} // namespace brokertest
