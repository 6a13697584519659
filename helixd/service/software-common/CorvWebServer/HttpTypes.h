#pragma once
// The request and reply records that endpoint handlers see; no HTTP layer type shows through them.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "software-common/CorvWebServer/CaseInsensitive.h"

namespace Corvanta::WebServer {

// Header names compare without regard to case; one name may occur several times.
using HttpHeaders_t =
    std::unordered_multimap<std::string, std::string, Corvanta::Containers::CaseInsensitiveHash,
                            Corvanta::Containers::CaseInsensitiveEqual>;

// Where a route's handler runs. One that may wait (an exchange with a device) runs on a worker thread, so
// it holds up only its own request. One that answers from memory at once (a poller's cached result) runs
// on its connection's I/O thread, which saves two thread hand-overs per request; it must never block.
enum class HandlerDispatch { onWorker, inPlace };

struct HttpRequest_t {
    std::string method; // exactly as received
    std::string path;   // the target up to the first "?", not percent-decoded
    HttpHeaders_t headers;
    std::vector<uint8_t> content;
};

struct HttpResponse_t {
    std::vector<uint8_t> content;
    int32_t status = 200;
    HttpHeaders_t headers;

    void setContent(const std::string& text) { content.assign(text.begin(), text.end()); }
};

// True on a handler's thread once the client of the request it handles has closed its connection, or the
// server is stopping: nobody will read the reply, so a handler that can give up early may. Always false
// for handlers that run in place, and off a handler's thread.
bool requestAbandoned();

} // namespace Corvanta::WebServer
