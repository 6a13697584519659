#include "broker/oSyncCommand.h"

#include "broker/oBrokerPacket.h"
#include "packet/oPacketFifo.h"
#include "support/oTime.h"

namespace {

bool isErrorReply(const oPacket* packet) {
    return packet->length >= 3 && (packet->data[2] & 0x80) != 0;
}

// The sequence number in bits 0 to 6 of the last data byte; 0 for a packet without data.
uint8_t sequenceOf(const oPacket* packet) {
    return packet->length > 0 ? packet->data[packet->length - 1] & 0x7F : 0;
}

// Whether the packet is the next one of the exchange's answer: its first packet, or the packet that
// continues a byte array with more to follow.
bool isNextAnswerPacket(const oPacket* candidate, void* reference) {
    auto* exchange = static_cast<oSyncExchange*>(reference);
    if (!oBroker_IsAnswerTo(candidate, &exchange->request)) return false;
    // A full packet of a byte array that is not its first belongs to an answer nobody waits for.
    if (exchange->passed == 0) return !oBroker_IsNonFinalChunk(candidate) || sequenceOf(candidate) == 0;
    // The device may give up in the middle with an error reply.
    if (isErrorReply(candidate)) return true;
    return candidate->length >= 4 && sequenceOf(candidate) == exchange->sequence;
}

// Passes one packet of the answer on (and frees it): waiting when more of the answer is due.
oSyncOutcome passOn(oSyncExchange* exchange, oPacket* packet, oSyncAnswerSink sink, void* reference) {
    // A byte array with more to follow, unless its sequence number has no room for more.
    const bool more = oBroker_IsNonFinalChunk(packet) && !isErrorReply(packet) &&
                      exchange->passed + 1 < oSYNCCOMMAND_MAX_ANSWER_PACKETS;
    if (more) exchange->sequence = static_cast<uint8_t>(sequenceOf(packet) + 1);
    ++exchange->passed;
    const bool passed = !sink || sink(packet, more, reference);
    oPacket_Destroy(&packet);
    if (!passed) return oSyncOutcome::noAnswer;
    if (!more) return oSyncOutcome::answered;
    exchange->deadlineMs = oTime_GetMSTicks() + exchange->timeoutMs;
    return oSyncOutcome::waiting;
}

} // namespace

oSyncOutcome oSyncExchange_Start(oSyncExchange* exchange, uint64_t inFifo, uint64_t outFifo,
                                 const oPacket* request, uint32_t timeoutMs) {
    if (!exchange || !oVALIDPACKET(request)) return oSyncOutcome::noReply;
    const bool needsAnswer = !oBroker_NeedsNoAnswer(request);
    if (needsAnswer) oPacketFifo_DrainPackets(inFifo, drainAll, nullptr);
    if (oPacketFifo_Put(outFifo, request) != oErrNone)
        return needsAnswer ? oSyncOutcome::noAnswer : oSyncOutcome::noReply;
    if (!needsAnswer) return oSyncOutcome::noReply;
    *exchange = oSyncExchange{};
    exchange->request = *request;
    exchange->inFifo = inFifo;
    exchange->timeoutMs = timeoutMs;
    exchange->deadlineMs = oTime_GetMSTicks() + timeoutMs;
    return oSyncOutcome::waiting;
}

oSyncOutcome oSyncExchange_Continue(oSyncExchange* exchange, oSyncAnswerSink sink, void* reference) {
    if (!exchange) return oSyncOutcome::noAnswer;
    while (oPacket* packet = oPacketFifo_GetFirst(exchange->inFifo, isNextAnswerPacket, exchange)) {
        const oSyncOutcome outcome = passOn(exchange, packet, sink, reference);
        if (outcome != oSyncOutcome::waiting) return outcome;
    }
    // A FIFO that is gone (the link was reset or closed) brings no answer any more.
    if (!oPacketFifo_Exists(exchange->inFifo)) return oSyncOutcome::noAnswer;
    return oTime_GetMSTicks() >= exchange->deadlineMs ? oSyncOutcome::noAnswer : oSyncOutcome::waiting;
}

oSyncOutcome oSyncCommand_Exchange(uint64_t inFifo, uint64_t outFifo, const oPacket* request,
                                   uint32_t timeoutMs, oSyncAnswerSink sink, void* reference) {
    oSyncExchange exchange;
    oSyncOutcome outcome = oSyncExchange_Start(&exchange, inFifo, outFifo, request, timeoutMs);
    while (outcome == oSyncOutcome::waiting) {
        const uint64_t now = oTime_GetMSTicks();
        if (now >= exchange.deadlineMs) return oSyncOutcome::noAnswer;
        oPacket* packet = oPacketFifo_AwaitFirst(inFifo, isNextAnswerPacket, &exchange,
                                                 static_cast<uint32_t>(exchange.deadlineMs - now));
        if (!packet) return oSyncOutcome::noAnswer;
        outcome = passOn(&exchange, packet, sink, reference);
    }
    return outcome;
}
