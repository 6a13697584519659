#pragma once
// A stream over a TCP connection. Reads never wait: get answers oErrNotReady when no byte is there. A
// connection reset by the peer is re-established inside get and write; a peer that closes the connection
// ends the stream (oErrConnection from then on), as does a reconnection that fails.

#include "stream/oStream.h"

#include <cstdint>

// How long a connect may take before it counts as failed.
constexpr uint32_t oSOCKET_CONNECT_TIMEOUT_MS = 3000;

// Connects to an IPv4 address (network byte order) and port (host order). Any failure gives oErrResource
// and no stream.
oErr oStream_CreateSocket(uint32_t address, uint16_t port, oStream** stream);
