#pragma once

#include <chrono>
#include <cstddef>

// The bounds of one device's share.
struct HelixPoolShare {
    std::chrono::milliseconds wait{1000}; // the longest a request waits for its turn
    size_t waiting = 96;                  // hard cap on the requests waiting for a turn
    size_t quickTurns = 2;                // turns at once on a device that answers quickly
    std::chrono::milliseconds quick{100}; // turns shorter than this lately: the device answers quickly
    size_t readers = 2;                   // hub-state reads at once (one per state poller)
    std::chrono::milliseconds idle{5000}; // a client unused this long is closed
};
