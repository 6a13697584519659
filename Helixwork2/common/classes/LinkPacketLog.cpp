// The Link's packet log: the engine link records its traffic, and a file logger thread writes each
// record as one line.

#include "classes/Link.h"

#include "classes/LinkImpl.h"
#include "link/oLink.h"
#include "packet/oPacketLog.h"
#include "support/oTime.h"

namespace Corvanta::Helixwork {

namespace {
constexpr uint8_t kTagText = 3;
constexpr uint32_t kRecordMax = 64;
constexpr uint32_t kIdleSleepMs = 5;
} // namespace

void Link::impl::readDebugBuffer(oFile* file, uint32_t linkId) {
    uint8_t tag = 0;
    uint32_t length = kRecordMax;
    uint8_t bytes[kRecordMax] = {};
    if (oLink_PacketDebug_Read(linkId, &tag, &length, bytes) != oErrNone) {
        oTime_MSSleep(kIdleSleepMs);
        return;
    }
    if (length > kRecordMax) length = kRecordMax;
    oFile_Printf(file, "%u %s ", length, tag == oPACKETLOG_TAG_SENT ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        if (tag == kTagText)
            oFile_Printf(file, "%c", bytes[i]);
        else
            oFile_Printf(file, "0x%X ", bytes[i]);
    }
    oFile_Printf(file, "\r\n");
}

oErr Link::enablePacketLog(const char* path) {
    if (pImpl->linkId == 0) return oErrConfiguration;
    if (path == nullptr) return oErrParam;
    if (oErr e = oLink_PacketDebug_Enable(pImpl->linkId); e != oErrNone) return e;
    // A logger made for an earlier engine link would read a log that no longer exists.
    if (pImpl->packetLogger != nullptr && pImpl->packetLoggerLinkId != pImpl->linkId)
        oLogger_Destroy(&pImpl->packetLogger);
    if (pImpl->packetLogger == nullptr) {
        pImpl->packetLogger = oLogger_Create(pImpl->linkId, impl::readDebugBuffer, path);
        if (pImpl->packetLogger == nullptr) return oErrIO;
        pImpl->packetLoggerLinkId = pImpl->linkId;
    }
    oErr e = oLogger_Enable(pImpl->packetLogger);
    if (e == oErrNone) {
        static const uint8_t start[] = "START";
        oLink_PacketDebug_Write(pImpl->linkId, kTagText, sizeof(start), start);
    }
    return e;
}

oErr Link::disablePacketLog() {
    if (pImpl->linkId == 0) return oErrConfiguration;
    oErr e = oLink_PacketDebug_Disable(pImpl->linkId);
    if (pImpl->packetLogger != nullptr) oLogger_Disable(pImpl->packetLogger);
    return e;
}

} // namespace Corvanta::Helixwork
