#include "software-common/CorvWebServer/Connections.h"

namespace Corvanta::WebServer::Http {

void Connections::add(Connection* connection) {
    std::lock_guard lock(_mutex);
    _open.insert(connection);
    ++_count;
}

void Connections::remove(Connection* connection) {
    std::lock_guard lock(_mutex);
    _count -= _open.erase(connection);
}

void Connections::closeAll() {
    std::lock_guard lock(_mutex);
    for (Connection* connection : _open)
        connection->closeNow();
}

} // namespace Corvanta::WebServer::Http
