#pragma once
// What a process holds, read from /proc: its open descriptors, its threads and its TCP sockets. For tests
// that check that a flood of requests leaves nothing behind, in this process or in a child such as the
// real service.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace helix::procstats {

// Raises this process's soft limit of open descriptors to at least count, as far as the hard limit allows;
// false when it cannot. For a test that opens hundreds of connections.
bool allowDescriptors(size_t count);

// Entries of /proc/<pid>/fd and /proc/<pid>/task; 0 when the process is gone.
size_t openDescriptors(pid_t pid);
size_t threadCount(pid_t pid);

// The kernel's TCP states, as /proc/net/tcp writes them.
enum TcpState : int { kTcpEstablished = 1, kTcpCloseWait = 8, kTcpListen = 10 };

struct TcpSocket {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    int state = 0;
    std::string inode;
};

// The inodes of the sockets the process holds a descriptor of.
std::set<std::string> socketInodes(pid_t pid);
// Each TCP socket (IPv4 and IPv6) the process holds a descriptor of.
void forEachTcpSocket(pid_t pid, const std::function<void(const TcpSocket&)>& visit);
// How many of them have that local port and that state.
size_t tcpSockets(pid_t pid, uint16_t localPort, int state);

} // namespace helix::procstats
