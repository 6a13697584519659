// Store slots and factory data: request/reply transfers of their own (command 4 and command 0x5E), one
// request packet and one awaited reply per exchange.

#include "classes/Link.h"

#include "classes/LinkImpl.h"
#include "link/oLink.h"
#include "support/oUEIBytes.h"

#include <algorithm>
#include <cstring>

namespace Corvanta::Helixwork {

namespace {

// Set in data byte 1 of a reply, over the echoed sub-command or selector, when the device refuses
// the request.
constexpr uint8_t kErrorFlag = 0x80;

constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
// sOpenSlot returns this for every failed open, and the slot transfers turn it into oErrMedia.
constexpr uint8_t kNoHandle = 255;
// Data bytes per slot write: the request puts command, sub-command and handle in front of them.
constexpr uint8_t kSlotChunk = 25;

// Added to the selector on the first request of a transfer. kFactoryWrite marks a write and
// kFactoryEnd the closing request, and sFactoryFilter masks all of them off with
// kFactorySelectorBits.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryEnd = 0x20;
constexpr uint8_t kFactorySelectorBits = 0x0F;
// A write request holds the command, the flagged selector and up to 26 data bytes.
constexpr uint8_t kFactoryWriteChunk = 26;
// A read reply of exactly this length (2 header bytes and 26 of data) means more follows, and a
// shorter one ends the read.
constexpr uint8_t kFactoryFullReply = 28;
// The end of a factory-data transfer counts its bytes in 16 bits: a longer transfer could not be
// confirmed with its true count, so none is made. This also bounds a read from a device that never
// stops sending full replies.
constexpr uint64_t kFactoryMaxTransfer = 0xFFFF;

// Opening a slot gets a longer wait than the other exchanges, which use LINK_REPLY_TIMEOUT_MS.
constexpr uint32_t kOpenTimeoutMs = 3000;

// Sends one request and awaits its reply through the filter (the request is the filter's reference).
// Null when the request cannot be queued or no reply comes in time; *putError tells which.
oPacket* exchange(uint32_t linkId, uint8_t module, const uint8_t* data, uint8_t length,
                  oPacketFifoFilter filter, uint32_t timeoutMs, oErr* putError = nullptr) {
    // The caller owns the returned reply. The request is destroyed here, only after the wait,
    // because the filter compares replies against it.
    oPacket* request = oPacket_CreateWithData(module, length, data);
    if (request == nullptr) {
        if (putError) *putError = oErrResource;
        return nullptr;
    }
    oErr e = oLink_PutPacket(linkId, request);
    if (putError) *putError = e;
    // A failed put skips the wait and leaves its error in *putError. A put that succeeded but got
    // no reply leaves oErrNone there, which is how sCloseSlot tells the two cases apart.
    oPacket* reply = e == oErrNone ? oLink_AwaitFirst(linkId, filter, request, timeoutMs) : nullptr;
    oPacket_Destroy(&request);
    return reply;
}

// Holds one awaited reply and destroys it when the scope ends, so every return path and every loop
// pass frees it.
struct ReplyGuard {
    oPacket* packet;
    ~ReplyGuard() { oPacket_Destroy(&packet); }
};

// Reads data byte 1 without a length check. The filters accept only replies of at least 4 bytes
// (slots) or 2 bytes (factory data).
bool isError(const oPacket* reply) {
    return (reply->data[1] & kErrorFlag) != 0;
}

// oErrNone for a reply without the error flag; for an error reply the failure it reports, whose code
// sits at data byte codeAt (a reply too short to carry one still is a failure).
oErr refusalOf(const oPacket* reply, uint8_t codeAt) {
    if (!isError(reply)) return oErrNone;
    // An error reply too short to reach codeAt passes code 0 to oErr_FromErrorReply.
    return oErr_FromErrorReply(reply->length > codeAt ? reply->data[codeAt] : uint8_t{0});
}

// Capacity and size share one exchange: the request is [4, sub, store, slot], and a good reply is
// exactly 6 bytes with the 16-bit count in data bytes 4 and 5.
oErr slotCount(uint32_t linkId, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot,
               uint64_t* count) {
    const uint8_t request[] = {kCommandStore, subCommand, store, slot};
    ReplyGuard reply{
        exchange(linkId, module, request, sizeof(request), Link::sSlotFilter, LINK_REPLY_TIMEOUT_MS)};
    // No reply also covers a request that could not be put, and both cases report oErrTimeout
    // here.
    if (reply.packet == nullptr) return oErrTimeout;
    if (oErr e = refusalOf(reply.packet, 4); e != oErrNone) return e;
    if (reply.packet->length != 6) return oErrUnknown;
    *count = oUEI_RetrieveShort(&reply.packet->data[4]);
    return oErrNone;
}

// The end of a factory-data transfer, with the number of bytes moved (at most kFactoryMaxTransfer).
oErr endFactoryTransfer(uint32_t linkId, uint8_t module, uint64_t count) {
    uint8_t request[] = {kCommandFactory, kFactoryEnd, 0, 0};
    // The cast keeps the low 16 bits. getFactoryData stops at kFactoryMaxTransfer and
    // setFactoryData refuses longer data, so no bits are lost.
    oUEI_StoreShort(&request[2], static_cast<uint16_t>(count));
    ReplyGuard reply{
        exchange(linkId, module, request, sizeof(request), Link::sFactoryFilter, LINK_REPLY_TIMEOUT_MS)};
    if (reply.packet == nullptr) return oErrTimeout;
    // A refusal of the end request carries its code at data byte 2.
    return refusalOf(reply.packet, 2);
}

} // namespace

// --- filters ---------------------------------------------------------------------------------------

bool Link::sSlotFilter(const oPacket* packet, void* reference) {
    // The reference is the request packet that exchange awaits with.
    const auto* request = static_cast<const oPacket*>(reference);
    if (!oVALIDPACKET(packet) || request == nullptr || packet->length < 4 || request->length < 3)
        return false;
    const uint8_t sub = request->data[1];
    // The reply must be a store reply echoing the request's sub-command, with or without the error
    // flag.
    if (packet->data[0] != kCommandStore || (packet->data[1] & ~kErrorFlag) != sub) return false;
    // Sub-commands 1 to 4 (capacity, size, open for read, open for write) address a store and
    // slot, so the reply must echo both, in bytes 2 and 3.
    if (sub >= 1 && sub <= 4)
        return request->length >= 4 && packet->data[2] == request->data[2] &&
               packet->data[3] == request->data[3];
    // Sub-commands 5 to 8 address an open handle, which the reply echoes in byte 2.
    if (sub >= 5 && sub <= 8) return packet->data[2] == request->data[2];
    return false;
}

bool Link::sFactoryFilter(const oPacket* packet, void* reference) {
    const auto* request = static_cast<const oPacket*>(reference);
    if (!oVALIDPACKET(packet) || request == nullptr || packet->length < 2 || request->length < 2)
        return false;
    // First, write and end flags are masked off, because the reply echoes only the bare selector,
    // plus the error flag on a refusal.
    const uint8_t selector = request->data[1] & kFactorySelectorBits;
    return packet->data[0] == kCommandFactory &&
           (packet->data[1] == selector || packet->data[1] == (selector | kErrorFlag));
}

// --- slots ---------------------------------------------------------------------------------------

uint8_t Link::sOpenSlot(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t mode) {
    // Only the two open modes are accepted, and any other value opens nothing.
    if (mode != kSlotOpenRead && mode != kSlotOpenWrite) return kNoHandle;
    const uint8_t request[] = {kCommandStore, mode, store, slot};
    ReplyGuard reply{exchange(linkId, module, request, sizeof(request), sSlotFilter, kOpenTimeoutMs)};
    // The handle follows store and slot: a reply without it opened nothing we could use.
    if (reply.packet == nullptr || isError(reply.packet) || reply.packet->length < 5) return kNoHandle;
    return reply.packet->data[4];
}

oErr Link::sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle) {
    const uint8_t request[] = {kCommandStore, kSlotClose, handle};
    oErr putError = oErrNone;
    ReplyGuard reply{
        exchange(linkId, module, request, sizeof(request), sSlotFilter, LINK_REPLY_TIMEOUT_MS, &putError)};
    // A failed put reports its own error, and a missing reply reports oErrTimeout.
    if (reply.packet == nullptr) return putError != oErrNone ? putError : oErrTimeout;
    // A close reply is exactly 4 bytes, with the error code, if any, in byte 3.
    if (reply.packet->length != 4) return oErrIO;
    return refusalOf(reply.packet, 3);
}

oErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity) {
    if (!isConnected()) return oErrConnection;
    if (capacity == nullptr) return oErrParam;
    return slotCount(pImpl->linkId, module, kSlotCapacity, store, slot, capacity);
}

oErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size) {
    if (!isConnected()) return oErrConnection;
    if (size == nullptr) return oErrParam;
    return slotCount(pImpl->linkId, module, kSlotSize, store, slot, size);
}

oErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, uint64_t length) {
    if (!isConnected()) return oErrConnection;
    // Null data with length 0 is allowed: the slot is opened and closed with nothing written.
    if (data == nullptr && length != 0) return oErrParam;
    const uint32_t id = pImpl->linkId;
    const uint8_t handle = sOpenSlot(id, module, store, slot, kSlotOpenWrite);
    if (handle == kNoHandle) return oErrMedia;

    oErr e = oErrNone;
    // The loop stops after the first failing chunk. For example, 60 bytes go out as chunks of 25,
    // 25 and 10.
    for (uint64_t offset = 0; e == oErrNone && offset < length;) {
        const uint8_t chunk = static_cast<uint8_t>(std::min<uint64_t>(kSlotChunk, length - offset));
        uint8_t request[oPACKET_MAX_DATA] = {kCommandStore, kSlotWrite, handle};
        std::memcpy(&request[3], data + offset, chunk);
        // The checksum is the 8-bit sum of the chunk's bytes, wrapping at 256 (0xF0 plus 0x20
        // gives 0x10). A good reply echoes it in data byte 3.
        uint8_t checksum = 0;
        for (uint8_t i = 0; i < chunk; ++i)
            checksum = static_cast<uint8_t>(checksum + data[offset + i]);
        ReplyGuard reply{exchange(id, module, request, static_cast<uint8_t>(3 + chunk), sSlotFilter,
                                  LINK_REPLY_TIMEOUT_MS)};
        if (reply.packet == nullptr)
            e = oErrTimeout;
        else if (reply.packet->length != 4)
            e = oErrIO; // neither a checksum nor an error code: nothing confirms the chunk
        else if (isError(reply.packet))
            e = refusalOf(reply.packet, 3);
        else if (reply.packet->data[3] != checksum)
            e = oErrIO;
        offset += chunk;
    }
    // The handle is closed even after a failed chunk. A transfer error takes precedence over an
    // error from the close.
    const oErr closed = sCloseSlot(id, module, handle);
    return e != oErrNone ? e : closed;
}

oErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, uint64_t capacity,
                           uint64_t* read) {
    if (!isConnected()) return oErrConnection;
    if ((buffer == nullptr && capacity != 0) || read == nullptr) return oErrParam;
    const uint32_t id = pImpl->linkId;
    uint64_t size = 0;
    // The slot's size is asked first, so reading stops at the data the slot actually holds.
    if (oErr e = slotCount(id, module, kSlotSize, store, slot, &size); e != oErrNone) return e;
    const uint8_t handle = sOpenSlot(id, module, store, slot, kSlotOpenRead);
    if (handle == kNoHandle) return oErrMedia;

    const uint64_t wanted = std::min(capacity, size);
    uint64_t copied = 0;
    oErr e = oErrNone;
    // With size 0 no read is made, and the slot is only opened and closed.
    while (e == oErrNone && copied < wanted) {
        const uint8_t request[] = {kCommandStore, kSlotRead, handle};
        ReplyGuard reply{exchange(id, module, request, sizeof(request), sSlotFilter, LINK_REPLY_TIMEOUT_MS)};
        if (reply.packet == nullptr) {
            e = oErrTimeout;
        } else if (reply.packet->length < 4) {
            e = oErrUnknown;
        } else if (isError(reply.packet)) {
            e = refusalOf(reply.packet, 3);
        } else {
            // Each reply carries its data from byte 3 on, and bytes beyond what is still wanted
            // are dropped. Since the length is at least 4, each pass copies at least one byte.
            const uint64_t n = std::min<uint64_t>(reply.packet->length - 3, wanted - copied);
            std::memcpy(buffer + copied, &reply.packet->data[3], n);
            copied += n;
        }
    }
    const oErr closed = sCloseSlot(id, module, handle);
    // Only what really arrived counts, also when the transfer broke off.
    *read = copied;
    if (e == oErrNone) e = closed;
    // The buffer held less than the slot. For example, capacity 10 and size 30 copy 10 bytes, set
    // *read to 10 and return oErrOverrun.
    if (e == oErrNone && size > capacity) e = oErrOverrun;
    return e;
}

// --- factory data --------------------------------------------------------------------------------

oErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint64_t capacity,
                          uint64_t* length) {
    if (!isConnected()) return oErrConnection;
    // The buffer is required even when capacity is 0.
    if (buffer == nullptr || length == nullptr) return oErrParam;
    const uint32_t id = pImpl->linkId;
    uint64_t held = 0;
    bool first = true;
    bool more = true;
    oErr e = oErrNone;
    while (e == oErrNone && more) {
        const uint8_t request[] = {kCommandFactory,
                                   static_cast<uint8_t>(first ? selector + kFactoryFirst : selector)};
        first = false;
        ReplyGuard reply{
            exchange(id, module, request, sizeof(request), sFactoryFilter, LINK_REPLY_TIMEOUT_MS)};
        if (reply.packet == nullptr) {
            e = oErrTimeout;
            break;
        }
        const oPacket* p = reply.packet;
        if (p->length < 2) {
            e = oErrUnknown;
        } else if (held + (p->length - 2) >= capacity) {
            e = oErrOverrun;
        } else if (isError(p)) {
            e = refusalOf(p, 2);
        } else if (held + (p->length - 2) > kFactoryMaxTransfer) {
            e = oErrSize;
        } else {
            std::memcpy(buffer + held, &p->data[2], p->length - 2);
            held += p->length - 2;
            // For example, 60 bytes arrive as replies of 28, 28 and 10 bytes (26, 26 and 8 of
            // data), and the short third reply ends the loop.
            more = p->length == kFactoryFullReply;
        }
    }
    // A failed read sends no end request. *length is set only after the end is confirmed.
    if (e != oErrNone) return e;
    if (oErr ended = endFactoryTransfer(id, module, held); ended != oErrNone) return ended;
    *length = held;
    return oErrNone;
}

oErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, uint64_t length) {
    if (!isConnected()) return oErrConnection;
    if (data == nullptr && length != 0) return oErrParam;
    if (length > kFactoryMaxTransfer) return oErrSize;
    const uint32_t id = pImpl->linkId;
    oErr e = oErrNone;
    for (uint64_t offset = 0; e == oErrNone && offset < length;) {
        const uint8_t chunk = static_cast<uint8_t>(std::min<uint64_t>(kFactoryWriteChunk, length - offset));
        uint8_t request[oPACKET_MAX_DATA] = {
            kCommandFactory,
            static_cast<uint8_t>(selector + (offset == 0 ? kFactoryWrite | kFactoryFirst : kFactoryWrite))};
        std::memcpy(&request[2], data + offset, chunk);
        ReplyGuard reply{exchange(id, module, request, static_cast<uint8_t>(2 + chunk), sFactoryFilter,
                                  LINK_REPLY_TIMEOUT_MS)};
        // A write reply is exactly [0x5E, selector]; anything else, an error with its code included,
        // is a malformed answer.
        if (reply.packet == nullptr)
            e = oErrTimeout;
        else if (reply.packet->length != 2)
            e = oErrSize;
        else if (isError(reply.packet))
            e = oErrUnknown;
        offset += chunk;
    }
    if (e != oErrNone) return e;
    // With length 0 no chunk is sent, only the end request with count 0.
    return endFactoryTransfer(id, module, length);
}

} // namespace Corvanta::Helixwork
