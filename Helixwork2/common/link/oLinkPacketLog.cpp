// A link's packet log: the pipes record what they send and receive once the log is enabled.

#include "link/oLinkInternal.h"

#include <cstdio>

namespace {

// Runs `access` on the enabled log of link `id`. Reads and writes move the ring's indices, so they share
// the log mutex. A reset takes the log away under that mutex (the mutex itself stays), so the log is
// looked up again once the mutex is held.
template <class Access> oErr withLogLocked(uint32_t id, Access access) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    if (!link->log.load()) return oErrNotReady; // no log, so perhaps no mutex yet either
    oErr result = oMutex_Lock(link->logMutex);
    if (result != oErrNone) return result;
    oPacketLog* log = link->log.load();
    result = log ? access(log) : oErrNotReady;
    oMutex_Unlock(link->logMutex);
    return result;
}

} // namespace

oErr oLink_PacketDebug_SetLogSize(uint32_t id, int32_t size) {
    oLinkRecord* link = oLink_Record(id);
    if (!link || size > oLINK_PACKETLOG_MAX) return oErrParam;
    if (link->log.load()) return oErrBusy;
    link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return oErrNone;
}

oErr oLink_PacketDebug_Enable(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    if (link->logSize == 0) link->logSize = oLINK_PACKETLOG_DEFAULT;
    if (!link->logMutex) {
        char name[oMUTEX_NAME_SIZE];
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        link->logMutex = oMutex_Create(name);
        if (!link->logMutex) return oErrResource;
    }
    if (link->log.load()) return oErrNone;
    oPacketLog* log = oPacketLog_Create(link->logSize);
    if (!log) return oErrResource;
    link->log = log; // the mutex exists before the pipes can see the log
    return oErrNone;
}

oErr oLink_PacketDebug_Disable(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    return link->log.load() ? oErrNone : oErrNotReady;
}

oErr oLink_PacketDebug_Read(uint32_t id, uint8_t* tag, uint32_t* length, uint8_t* buffer) {
    return withLogLocked(id, [&](oPacketLog* log) { return oPacketLog_Get(log, tag, length, buffer); });
}

oErr oLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint32_t length, const uint8_t* bytes) {
    return withLogLocked(id, [&](oPacketLog* log) { return oPacketLog_Put(log, tag, length, bytes); });
}
