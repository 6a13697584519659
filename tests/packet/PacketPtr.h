#pragma once
// An owned oPacket that is destroyed with the packet library's own call.

#include "packet/oPacket.h"

#include <memory>

struct PacketDeleter {
    void operator()(oPacket* p) const { oPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<oPacket, PacketDeleter>;
