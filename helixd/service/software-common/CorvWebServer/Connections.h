#pragma once
// The open connections of one run of an HTTP layer server: counted against its connection limit, and ended
// by its stop, whether they wait for a request, for a handler or for nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>

namespace Corvanta::WebServer::Http {

// A connection as a stop sees it.
class Connection {
public:
    // Asks it to end as the server ends any connection (over TLS with close_notify), on its own thread;
    // called from any thread.
    virtual void endForStop() = 0;
    // Closes its socket; on the stopping thread, once no I/O thread runs.
    virtual void closeNow() = 0;

protected:
    ~Connection() = default;
};

class Connections {
public:
    // Connections made and not yet destroyed.
    size_t count() const { return _count.load(); }
    // A new connection, open until closed() and counted until remove().
    void add(Connection* connection);
    // Its socket is closed.
    void closed(Connection* connection);
    // It is destroyed.
    void remove(Connection* connection);

    // Asks every open connection to end; one made from now on sees stopping() and ends at once.
    void beginStop();
    bool stopping() const { return _stopping.load(); }
    // Waits until every connection has closed, for at most limit; true when all have.
    bool waitUntilAllClosed(std::chrono::milliseconds limit);
    // Closes every connection still open; once no I/O thread runs.
    void closeAll();

private:
    std::mutex _mutex;
    std::condition_variable _allClosed;
    std::unordered_set<Connection*> _made;
    std::unordered_set<Connection*> _open;
    std::atomic<size_t> _count{0};
    std::atomic<bool> _stopping{false};
};

} // namespace Corvanta::WebServer::Http
