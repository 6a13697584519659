#pragma once

#include <cstdint>

namespace testports {

// A loopback TCP port that nothing listens on or connects from now, for a server a test starts a moment
// later. It is taken below the kernel's range of ephemeral ports: a port from that range (what binding to
// port 0 gives) may become the local end of some other connection before the server binds it, and many
// tests running at once open thousands of them. 0 when none was found.
uint16_t freePort();

} // namespace testports
