/*
 * Reads what a process holds from /proc/<pid>: descriptor and thread counts are the entries of its
 * fd and task directories, and its TCP sockets are the rows of net/tcp and net/tcp6 whose inode
 * also appears among the socket links in its fd directory. forEachTcpSocket builds on
 * socketInodes, and tcpSockets counts over forEachTcpSocket. A process that is gone gives empty
 * directories and files, so counts come out 0.
 */
#include "process_stats/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace helix::procstats {

namespace {

std::string procPath(pid_t pid, const std::string& below) {
    return "/proc/" + std::to_string(pid) + "/" + below;
}

// Entries of a directory, without "." and "..".
size_t entries(const std::string& directory) {
    size_t count = 0;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

uint16_t portOf(const std::string& addressAndPort) {
    // The port is the hex after the last colon: "0100007F:1F90" gives 0x1F90, which is 8080.
    const size_t colon = addressAndPort.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoul(addressAndPort.substr(colon + 1), nullptr, 16));
}

} // namespace

bool allowDescriptors(size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // E.g. soft 1024, hard 4096, count 2000: only the soft limit is raised to 2000; with hard 1500
    // the result is false.
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t openDescriptors(pid_t pid) {
    return entries(procPath(pid, "fd"));
}

size_t threadCount(pid_t pid) {
    return entries(procPath(pid, "task"));
}

std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string directory = procPath(pid, "fd");
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string path = directory + "/" + entry->d_name;
            // readlink does not add a terminator, so exactly n bytes are used; -1 for a link that
            // vanished, or for "." and "..", gives empty text that matches nothing.
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
            // "socket:[12345]" loses its 8-character prefix and the closing bracket, leaving
            // "12345".
            if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    return inodes;
}

void forEachTcpSocket(pid_t pid, const std::function<void(const TcpSocket&)>& visit) {
    const std::set<std::string> inodes = socketInodes(pid);
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        // These tables list every socket in the process's network namespace, so the inode check
        // below keeps only those this process holds.
        std::ifstream file(procPath(pid, table));
        std::string line;
        std::getline(file, line); // header
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            TcpSocket socket;
            // The inode is the tenth column; a short or malformed row leaves the stream failed and
            // is skipped.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                socket.inode;
            if (!fields || inodes.count(socket.inode) == 0) continue;
            socket.localPort = portOf(local);
            socket.remotePort = portOf(remote);
            // The state is hex, so "0A" becomes 10, kTcpListen.
            socket.state = std::stoi(state, nullptr, 16);
            visit(socket);
        }
    }
}

size_t tcpSockets(pid_t pid, uint16_t localPort, int state) {
    size_t count = 0;
    forEachTcpSocket(pid, [&](const TcpSocket& socket) {
        count += socket.localPort == localPort && socket.state == state;
    });
    return count;
}

} // namespace helix::procstats
