#pragma once
// One synchronous request to the device: the request goes on the device link's outgoing queue and, unless
// the device does not answer packets of its kind, its answer is awaited on the link's incoming queue.
// Only packets that can answer this very request count as its answer; an answer may span several packets
// (a byte array longer than one packet holds), and every one of them is handed on, in order, until the
// last. The broker follows an exchange step by step (it waits on its sockets too); a thread with nothing
// else to do may wait for the whole exchange in one call.

#include "packet/oPacket.h"

#include <cstdint>

// How long the device may take to answer, and to send each further packet of a longer answer.
constexpr uint32_t oSYNCCOMMAND_ANSWER_TIMEOUT_MS = 2000;
// The sequence number of a byte-array answer has 7 bits: no answer has more packets than this.
constexpr int oSYNCCOMMAND_MAX_ANSWER_PACKETS = 128;

enum class oSyncOutcome {
    noReply,  // the request needs no answer: nothing goes back to the broker
    answered, // the whole answer went to the sink, its last packet with more = false
    noAnswer, // no answer came, its last packet did not come, the sink refused a packet, or the request
              // could not be queued: what went to the sink (if anything) had more = true
    waiting,  // (step by step only) more of the answer is due
};

// Receives the answer's packets in order; more is true when further packets of the answer are due.
// False stops the exchange (the packet could not be passed on).
using oSyncAnswerSink = bool (*)(const oPacket* packet, bool more, void* reference);

// An exchange in progress, followed step by step. Plain data: the owner keeps it while it waits.
struct oSyncExchange {
    oPacket request{};
    uint64_t inFifo = 0;
    uint32_t timeoutMs = 0;
    uint64_t deadlineMs = 0; // the next packet of the answer is due by then (oTime_GetMSTicks)
    int passed = 0;          // answer packets passed on so far
    uint8_t sequence = 0;    // the sequence number the next packet must carry, once one was passed on
};

// Starts the exchange. Whatever already waits in the incoming FIFO (a late answer to an earlier request,
// further packets of an answer nobody waits for, a packet the device sent on its own) is discarded
// first, so it can never pass for this request's answer. Then the request is queued on the outgoing FIFO.
// waiting when the answer is due; noReply when the request needs none; noAnswer when it could not be
// queued.
oSyncOutcome oSyncExchange_Start(oSyncExchange* exchange, uint64_t inFifo, uint64_t outFifo,
                                 const oPacket* request, uint32_t timeoutMs);
// Passes on every packet of the answer already queued, without waiting: answered once the last one
// went; noAnswer when the sink refused one, the next one is overdue or the incoming FIFO is gone;
// waiting otherwise. A watch on the incoming FIFO (oPacketFifo_Watch) tells when to call again. Packets that
// cannot be part of the answer stay queued until the next request discards them.
oSyncOutcome oSyncExchange_Continue(oSyncExchange* exchange, oSyncAnswerSink sink, void* reference);

// The whole exchange in one call, waiting on the incoming FIFO: noReply, answered or noAnswer.
oSyncOutcome oSyncCommand_Exchange(uint64_t inFifo, uint64_t outFifo, const oPacket* request,
                                   uint32_t timeoutMs, oSyncAnswerSink sink, void* reference);
