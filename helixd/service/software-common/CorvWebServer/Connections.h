#pragma once
// The open connections of one run of an HTTP layer server: counted against its connection limit, and all
// closed at once by its stop, whether they wait for a request, for a handler or for nothing.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_set>

namespace Corvanta::WebServer::Http {

// A connection as a stop sees it.
class Connection {
public:
    // Closes the socket; on the stopping thread, once no I/O thread runs.
    virtual void closeNow() = 0;

protected:
    ~Connection() = default;
};

class Connections {
public:
    size_t count() const { return _count.load(); }
    void add(Connection* connection);
    void remove(Connection* connection);
    void closeAll();

private:
    std::mutex _mutex;
    std::unordered_set<Connection*> _open;
    std::atomic<size_t> _count{0};
};

} // namespace Corvanta::WebServer::Http
