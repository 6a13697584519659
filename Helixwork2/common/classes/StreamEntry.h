#pragma once
// Records of a Link's stream cache: one cached or registered stream, and one queued callback job.

#include "classes/Link.h"
#include "packet/oPacket.h"

#include <cstdint>
#include <memory>

namespace Corvanta::Helixwork {

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false; // a sample arrived since the value was last read
    Link::streamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0; // the last sample's value
};

struct PacketDeleter {
    void operator()(oPacket* packet) const { oPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<oPacket, PacketDeleter>;

// A job for the callback thread. It owns its packet copy, so a job that is never run frees it too.
struct asyncPacket {
    Link::streamCallback callback;
    void* reference = nullptr;
    OwnedPacket packet;
};

} // namespace Corvanta::Helixwork
