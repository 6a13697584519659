#pragma once
// Streams for link tests: one over a connected socket (a socketpair end), and a scripted in-memory one
// whose bytes the test feeds and whose writes the test reads.

#include "stream/oStream.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace linktest {

// Sends all the bytes over the socket, as often as it takes; false once the socket fails.
bool sendAll(int fd, const uint8_t* data, size_t length);

// Reads never wait, like TCP: "not ready" when nothing is there, oErrConnection once the peer closed.
// Writes go to the socket's buffer, so the link writes them from the putting thread when it can.
oStream* makeSocketStream(int fd);

struct Script {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<uint8_t> toLink;
    std::vector<uint8_t> fromLink;
    // When set, a read with nothing to give blocks up to this long, as a USB read does.
    std::chrono::milliseconds blockingRead{0};
    bool failReads = false; // every read fails with oErrIO (a lost device)
    // Each write takes this long, as a slow device's (set before the link starts).
    std::chrono::microseconds writeDelay{0};

    void feed(std::initializer_list<uint8_t> bytes);
    void feed(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> written();
    // Waits (up to about 5 s) until the link wrote at least n bytes in all.
    bool awaitWritten(size_t n);
};

// A stream over the script, whose writes are buffered as the socket stream's; the script must outlive
// the stream.
oStream* makeScriptStream(Script* script);

} // namespace linktest
