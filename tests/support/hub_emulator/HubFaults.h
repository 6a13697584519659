#pragma once
// Faults an emulated hub can show, each switchable on its own. Persistent faults stay until cleared;
// the one-shot ones apply to the next reply (or request) only and then clear themselves.

#include "hub_emulator/HubPacket.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace hubemu {

// Every UEI request for this entity (any option unless one is given) gets an error reply.
struct EntityError {
    uint8_t cls = 0;
    uint8_t index = 0;
    std::optional<uint8_t> option;
    uint8_t code = 0; // the device's result code
};

struct Faults {
    // Persistent.
    std::chrono::milliseconds replyDelay{0}; // every reply waits this long
    bool silent = false;                     // nothing is answered, pings included
    std::optional<EntityError> entityError;

    // One-shot.
    std::vector<uint8_t> garbageBeforeNextReply;      // raw bytes sent just ahead of the next reply
    std::optional<Packet> unsolicitedBeforeNextReply; // an extra packet ahead of the next reply
    std::chrono::milliseconds lateNextReply{0};       // the next reply is held back this long
    bool disconnectOnNextRequest = false;             // the next request closes the connection unanswered
};

} // namespace hubemu
