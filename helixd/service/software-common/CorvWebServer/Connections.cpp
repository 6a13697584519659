/*
 * Tracks connections in two sets under one mutex. _made holds every connection not yet destroyed
 * and feeds count(). _open holds those whose socket is still open and drives the stop sequence of
 * beginStop, waitUntilAllClosed and closeAll.
 */
#include "software-common/CorvWebServer/Connections.h"

namespace Corvanta::WebServer::Http {

void Connections::add(Connection* connection) {
    std::lock_guard lock(_mutex);
    _made.insert(connection);
    _open.insert(connection);
    _count = _made.size();
}

void Connections::closed(Connection* connection) {
    std::lock_guard lock(_mutex);
    // erase returns 0 for a connection already closed, so a later remove() does not notify a
    // second time.
    if (_open.erase(connection) != 0 && _open.empty()) _allClosed.notify_all();
}

void Connections::remove(Connection* connection) {
    std::lock_guard lock(_mutex);
    _made.erase(connection);
    _count = _made.size();
    if (_open.erase(connection) != 0 && _open.empty()) _allClosed.notify_all();
}

void Connections::beginStop() {
    // Under the lock: a connection being destroyed waits in remove() until this is done with it.
    std::lock_guard lock(_mutex);
    _stopping = true;
    for (Connection* connection : _open)
        connection->endForStop();
}

bool Connections::waitUntilAllClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    return _allClosed.wait_for(lock, limit, [&] { return _open.empty(); });
}

void Connections::closeAll() {
    std::lock_guard lock(_mutex);
    for (Connection* connection : _open)
        connection->closeNow();
    _open.clear();
}

} // namespace Corvanta::WebServer::Http
