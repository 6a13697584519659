#pragma once
// A client that sends many requests on one connection without waiting for replies (pipelining), with a
// small receive buffer, reading the replies only once it has sent them all: what a client meets whose
// requests are still on their way when the server ends the connection. Plain or over TLS.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TestConnection.h"

namespace WebServerTest {

struct PipelineResult {
    std::string received; // every reply byte, in order (decrypted over TLS)
    size_t sent = 0;      // request bytes the server's end took
    // How the connection ended: "end" (plain: the server closed its side), "close_notify" (TLS: a clean
    // end), "end without close_notify" (TLS: cut), "reset", "time-out", or the failure.
    std::string end;
};

// Connects to 127.0.0.1:port with a receive buffer of receiveBuffer bytes (set before the connection is
// made, so the window stays small), sends the requests whole without reading, calls allSent with its own
// port (a test waits there for the server to act on them), then reads until the server ends the
// connection. Gives up after limit.
PipelineResult pipeline(uint16_t port, bool tls, std::string_view requests, int receiveBuffer,
                        const std::function<void(uint16_t localPort)>& allSent,
                        std::chrono::seconds limit = std::chrono::seconds(60));

// The replies in bytes, one after another, each delimited by its Content-Length; a partial one at the end
// is left out.
std::vector<RawResponse> splitResponses(std::string_view bytes);

} // namespace WebServerTest
