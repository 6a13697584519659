#include "broker/oSyncCommand.h"

#include "broker/oBrokerPacket.h"
#include "packet/oPacketFifo.h"

oSyncOutcome oSyncCommand_Exchange(uint64_t inFifo, uint64_t outFifo, const oPacket* request,
                                   uint32_t timeoutMs, oPacket* answer) {
    if (!oVALIDPACKET(request)) return oSyncOutcome::noReply;
    const bool needsAnswer = !oBroker_NeedsNoAnswer(request);
    if (needsAnswer) oPacketFifo_DrainPackets(inFifo, drainAll, nullptr);
    if (oPacketFifo_Put(outFifo, request) != oErrNone)
        return needsAnswer ? oSyncOutcome::noAnswer : oSyncOutcome::noReply;
    if (!needsAnswer) return oSyncOutcome::noReply;

    oPacket* reply =
        oPacketFifo_AwaitFirst(inFifo, oBroker_IsAnswerTo, const_cast<oPacket*>(request), timeoutMs);
    if (!reply) return oSyncOutcome::noAnswer;
    if (answer) *answer = *reply;
    oPacket_Destroy(&reply);
    return oSyncOutcome::answered;
}
