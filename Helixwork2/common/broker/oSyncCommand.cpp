#include "broker/oSyncCommand.h"

#include "broker/oBrokerPacket.h"
#include "packet/oPacketFifo.h"

namespace {

// The next packet of an answer that began with a packet of a byte array with more to follow.
struct Continuation {
    const oPacket* request;
    uint8_t sequence; // expected in bits 0 to 6 of the packet's last data byte
};

bool isErrorReply(const oPacket* packet) {
    return packet->length >= 3 && (packet->data[2] & 0x80) != 0;
}

// The sequence number in bits 0 to 6 of the last data byte; 0 for a packet without data.
uint8_t sequenceOf(const oPacket* packet) {
    return packet->length > 0 ? packet->data[packet->length - 1] & 0x7F : 0;
}

bool isFirstPacket(const oPacket* candidate, void* request) {
    if (!oBroker_IsAnswerTo(candidate, request)) return false;
    // A full packet of a byte array that is not its first belongs to an answer nobody waits for.
    return !oBroker_IsNonFinalChunk(candidate) || sequenceOf(candidate) == 0;
}

bool isNextPacket(const oPacket* candidate, void* reference) {
    const auto* next = static_cast<const Continuation*>(reference);
    if (!oBroker_IsAnswerTo(candidate, const_cast<oPacket*>(next->request))) return false;
    // The device may give up in the middle with an error reply.
    if (isErrorReply(candidate)) return true;
    return candidate->length >= 4 && sequenceOf(candidate) == next->sequence;
}

} // namespace

oSyncOutcome oSyncCommand_Exchange(uint64_t inFifo, uint64_t outFifo, const oPacket* request,
                                   uint32_t timeoutMs, oSyncAnswerSink sink, void* reference) {
    if (!oVALIDPACKET(request)) return oSyncOutcome::noReply;
    const bool needsAnswer = !oBroker_NeedsNoAnswer(request);
    if (needsAnswer) oPacketFifo_DrainPackets(inFifo, drainAll, nullptr);
    if (oPacketFifo_Put(outFifo, request) != oErrNone)
        return needsAnswer ? oSyncOutcome::noAnswer : oSyncOutcome::noReply;
    if (!needsAnswer) return oSyncOutcome::noReply;

    oPacket* packet = oPacketFifo_AwaitFirst(inFifo, isFirstPacket, const_cast<oPacket*>(request), timeoutMs);
    Continuation next{request, 0};
    for (int count = 1; packet; ++count) {
        // A byte array with more to follow, unless its sequence number has no room for more.
        const bool more = oBroker_IsNonFinalChunk(packet) && !isErrorReply(packet) &&
                          count < oSYNCCOMMAND_MAX_ANSWER_PACKETS;
        if (more) next.sequence = static_cast<uint8_t>(sequenceOf(packet) + 1);
        const bool passed = !sink || sink(packet, more, reference);
        oPacket_Destroy(&packet);
        if (!passed) return oSyncOutcome::noAnswer;
        if (!more) return oSyncOutcome::answered;
        packet = oPacketFifo_AwaitFirst(inFifo, isNextPacket, &next, timeoutMs);
    }
    return oSyncOutcome::noAnswer;
}
