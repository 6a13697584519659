#pragma once
// One request of the synchronous-command actor: the request goes on the device link's outgoing queue
// and, unless the device does not answer packets of its kind, the actor waits for the answer on the
// link's incoming queue. Only packets that can answer this very request count as its answer; an answer
// may span several packets (a byte array longer than one packet holds), and every one of them is handed
// on, in order, until the last.

#include "packet/oPacket.h"

#include <cstdint>

// How long the actor waits for the device's answer, and for each further packet of a longer answer.
constexpr uint32_t oSYNCCOMMAND_ANSWER_TIMEOUT_MS = 2000;
// The sequence number of a byte-array answer has 7 bits: no answer has more packets than this.
constexpr int oSYNCCOMMAND_MAX_ANSWER_PACKETS = 128;

enum class oSyncOutcome {
    noReply,  // the request needs no answer: nothing goes back to the broker
    answered, // the whole answer went to the sink, its last packet with more = false
    noAnswer, // no answer came, its last packet did not come, the sink refused a packet, or the request
              // could not be queued: what went to the sink (if anything) had more = true
};

// Receives the answer's packets in order; more is true when further packets of the answer are due.
// False stops the exchange (the packet could not be passed on).
using oSyncAnswerSink = bool (*)(const oPacket* packet, bool more, void* reference);

// Passes the request to the device through the given FIFOs. Whatever already waits in the incoming
// FIFO (a late answer to an earlier request, further packets of an answer nobody waits for, a packet
// the device sent on its own) is discarded first, so it can never pass for this request's answer.
// Packets that cannot be part of the answer stay queued until the next request discards them.
oSyncOutcome oSyncCommand_Exchange(uint64_t inFifo, uint64_t outFifo, const oPacket* request,
                                   uint32_t timeoutMs, oSyncAnswerSink sink, void* reference);
