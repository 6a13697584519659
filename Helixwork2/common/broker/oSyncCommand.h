#pragma once
// One request of the synchronous-command actor: the request goes on the device link's outgoing queue
// and, unless the device does not answer packets of its kind, the actor waits for the answer on the
// link's incoming queue. The broker pairs the answers it gets back with its queue of client identities
// in order, so every request that needs an answer yields exactly one reply frame (the answer, or the
// one-byte no-answer frame), and only a packet that can answer this very request counts as its answer.

#include "packet/oPacket.h"

#include <cstdint>

// How long the actor waits for the device's answer.
constexpr uint32_t oSYNCCOMMAND_ANSWER_TIMEOUT_MS = 2000;

enum class oSyncOutcome {
    noReply,  // the request needs no answer: nothing goes back to the broker
    answered, // *answer holds the device's answer
    noAnswer, // no answer came, or the request could not be queued: the one-byte frame goes back
};

// Passes the request to the device through the given FIFOs. Whatever already waits in the incoming
// FIFO (a late answer to an earlier request, further packets of a multi-packet answer, a packet the
// device sent on its own) is discarded first, so it can never pass for this request's answer.
oSyncOutcome oSyncCommand_Exchange(uint64_t inFifo, uint64_t outFifo, const oPacket* request,
                                   uint32_t timeoutMs, oPacket* answer);
