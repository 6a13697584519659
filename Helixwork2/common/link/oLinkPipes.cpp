// The pipe threads of a link: the in-pipe reads bytes, syncs and parses them into packets; the out-pipe
// writes queued packets.

#include "link/oLinkInternal.h"
#include "support/oDefs.h"
#include "support/oTime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kSyncPings = 6;
// A read with nothing to give waits this long at most for data before it reports "not ready", so a
// stream whose reads never wait (TCP, serial) neither spins a core nor restarts a sync at every empty
// read.
constexpr uint64_t kReadWaitMs = 100;
// The wait polls the stream, first briefly (an answer usually follows a write within microseconds),
// then less and less often.
constexpr auto kFirstPoll = std::chrono::microseconds(20);
constexpr auto kLongestPoll = std::chrono::microseconds(2000);
// After a write the in-pipe polls without sleeping this long (sleeps of a few microseconds last tens).
constexpr auto kSpinAfterWrite = std::chrono::microseconds(100);
constexpr uint32_t kStreamErrorPauseMs = 100;
constexpr uint32_t kOutPipeWaitMs = 1000;

bool syncRequested(const oLinkRecord* link) {
    return link->status.load() == oLinkStatusSyncing && link->syncState == kSyncStateIdle;
}

// Empties the wake descriptor after it woke the in-pipe.
void drainWake(oLinkRecord* link) {
    uint64_t count;
    while (read(link->wake.fd, &count, sizeof count) == sizeof count) {
    }
}

// One byte from a stream that cannot be waited on; on "not ready" polls it for a short bounded time,
// briefly at first (an answer usually follows a write within microseconds), then less and less often.
oErr readBytePolling(oLinkRecord* link, uint8_t* byte) {
    const uint64_t deadline = oTime_GetMSTicks() + kReadWaitMs;
    auto pause = kFirstPoll;
    auto spinUntil = std::chrono::steady_clock::time_point{};
    uint64_t seen;
    {
        std::lock_guard lock(link->activityMutex);
        seen = link->activityCount;
    }
    while (link->running.load() && !syncRequested(link) && oTime_GetMSTicks() < deadline) {
        if (std::chrono::steady_clock::now() < spinUntil) {
            std::this_thread::yield();
        } else {
            std::unique_lock lock(link->activityMutex);
            if (link->activity.wait_for(lock, pause, [&] { return link->activityCount != seen; })) {
                // Something was sent: the answer is close, so look for it without sleeping for a moment.
                seen = link->activityCount;
                pause = kFirstPoll;
                spinUntil = std::chrono::steady_clock::now() + kSpinAfterWrite;
            } else {
                pause = std::min(pause * 2, kLongestPoll);
            }
        }
        const oErr result = oStream_Read(link->stream, byte, 1);
        if (result != oErrNotReady) return result;
    }
    return oErrNotReady;
}

// One byte from the stream; on "not ready" sleeps on the stream until data comes, for a bounded time.
// A stop or a sync request wakes the sleep through the wake descriptor, so both are handled at once.
oErr readByte(oLinkRecord* link, uint8_t* byte) {
    oErr result = oStream_Read(link->stream, byte, 1);
    if (result != oErrNotReady) return result;
    if (link->stream->wait == nullptr) return readBytePolling(link, byte);
    // Checked after the descriptor could have been made readable for them, so neither is missed.
    if (!link->running.load() || syncRequested(link)) return oErrNotReady;
    const oErr waited = oStream_Wait(link->stream, link->wake.fd, kReadWaitMs);
    if (waited == oErrCancel) drainWake(link);
    if (waited == oErrNotReady || waited == oErrCancel) return oErrNotReady;
    return oStream_Read(link->stream, byte, 1);
}

void putOut(oLinkRecord* link, const oPacket& packet, oErr* result = nullptr) {
    oErr e = oPacketFifo_Put(link->outFifo, &packet);
    if (result) *result = e;
}

void startSync(oLinkRecord* link) {
    link->status = oLinkStatusSyncing;
    link->syncState = kSyncStateStart;
    oPacket_Reset(link->parser);
    const oPacket ping = oLink_MakePacket(oLINK_PING_ADDRESS, 0, nullptr);
    oErr last = oErrNone;
    for (int i = 0; i < kSyncPings; ++i)
        putOut(link, ping, &last);
    if (last == oErrNone) link->syncState = kSyncStateByte1;
    oDefs_DebugPrintf(oDEBUG_LINK, "oLink %u: sync started\n", link->id);
}

// The device answers each ping with its module address and length 0 (A 00); two such answers in a row
// align the stream.
void syncByte(oLinkRecord* link, uint8_t byte) {
    switch (link->syncState) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
        } else {
            startSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateIdle;
            link->status = oLinkStatusRunning;
            oDefs_DebugPrintf(oDEBUG_LINK, "oLink %u: in sync with module %u\n", link->id, link->syncAddress);
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default:
        startSync(link);
        break;
    }
}

void logPacket(oLinkRecord* link, uint8_t tag, const oPacket* packet) {
    oPacketLog* log = link->log.load();
    if (!log) return;
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    uint32_t n = oPacket_ToWire(packet, wire, sizeof wire);
    if (oMutex_Lock(link->logMutex) != oErrNone) return;
    oPacketLog_Put(log, tag, n, wire);
    oMutex_Unlock(link->logMutex);
}

// A heartbeat from the device (A 02 00 X) is answered with A 02 00 X+2 at once and consumed.
bool answerHeartbeat(oLinkRecord* link, const oPacket* packet) {
    if (packet->length != 2 || packet->data[0] != 0) return false;
    const uint8_t answer[2] = {0, static_cast<uint8_t>(packet->data[1] + 2)};
    putOut(link, oLink_MakePacket(packet->address, 2, answer));
    oDefs_DebugPrintf(oDEBUG_PACKET, "oLink %u: heartbeat %u answered\n", link->id, packet->data[1]);
    return true;
}

void deliver(oLinkRecord* link, const oPacket* packet) {
    logPacket(link, oPACKETLOG_TAG_RECEIVED, packet);
    bool consumed = false;
    if (oMutex_Lock(link->userFilterMutex) == oErrNone) {
        if (link->userFilter) consumed = link->userFilter(packet, link->userFilterReference);
        oMutex_Unlock(link->userFilterMutex);
    }
    if (!consumed) consumed = answerHeartbeat(link, packet);
    if (consumed) return;
    oErr queued = oErrNone;
    if (link->stream->answerFor) {
        // Queued as the answer to its user's request, unless that user gave up on it meanwhile.
        std::lock_guard lock(link->answerMutex);
        uint64_t user = 0;
        if (!link->stream->answerFor(link->stream->reference, &user)) return;
        queued = oPacketFifo_PutTagged(link->inFifo, packet, user);
    } else {
        queued = oPacketFifo_Put(link->inFifo, packet);
    }
    if (queued != oErrNone) link->status = oLinkStatusDeliveryError;
}

void parseByte(oLinkRecord* link, uint8_t byte) {
    if (oPacket_AddByte(link->parser, byte) != oErrNone) {
        startSync(link); // resets the parser packet too
        return;
    }
    if (oPacket_IsComplete(link->parser)) {
        deliver(link, link->parser);
        oPacket_Reset(link->parser);
    }
}

void pauseAfterStreamError(oLinkRecord* link) {
    for (uint32_t slept = 0; slept < kStreamErrorPauseMs && link->running.load(); slept += 10)
        oTime_MSSleep(10);
}

// Writes one packet, put by that user (0: the link itself), and logs it. The caller holds the send lock.
void writePacket(oLinkRecord* link, const oPacket* packet, uint64_t user) {
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    uint32_t n = oPacket_ToWire(packet, wire, sizeof wire);
    if (n > 0 && link->stream) {
        link->stream->writeUser = user;
        oStream_Write(link->stream, wire, n); // a failed write drops the packet
        link->stream->writeUser = 0;
    }
    logPacket(link, oPACKETLOG_TAG_SENT, packet);
    // A reader that sleeps on its stream wakes for the answer by itself.
    if (link->stream == nullptr || link->stream->wait == nullptr) oLink_NotifyActivity(link);
}

void send(oLinkRecord* link, oPacket* packet, uint64_t user) {
    writePacket(link, packet, user);
    oPacket_Destroy(&packet);
}

// The out-pipe's filter: takes any packet, and marks it as being sent while still under the FIFO's
// lock, so that a put finding the FIFO empty afterwards knows a packet is still on its way.
bool takeForSending(const oPacket*, void* record) {
    static_cast<oLinkRecord*>(record)->outPipeSending = true;
    return true;
}

} // namespace

oPacket oLink_MakePacket(uint8_t address, uint8_t length, const uint8_t* data) {
    oPacket p{};
    p.check = oPACKET_CHECK;
    p.address = address;
    p.length = std::min<uint8_t>(length, oPACKET_MAX_DATA);
    p.count = static_cast<uint8_t>(p.length + oPACKET_HEADER_SIZE);
    if (data && p.length) std::memcpy(p.data, data, p.length);
    return p;
}

void oLink_NotifyActivity(oLinkRecord* link) {
    {
        std::lock_guard lock(link->activityMutex);
        ++link->activityCount;
    }
    link->activity.notify_all();
    const uint64_t one = 1;
    if (link->wake.fd >= 0) (void)!write(link->wake.fd, &one, sizeof one);
}

void* oLink_InPipe(void* record) {
    auto* link = static_cast<oLinkRecord*>(record);
    link->status = oLinkStatusRunning;
    link->syncState = kSyncStateIdle;
    link->syncAddress = 1;
    link->inReady = true;
    while (link->running.load()) {
        uint8_t byte = 0;
        oErr result = readByte(link, &byte);
        if (result == oErrNotReady) {
            if (link->status.load() == oLinkStatusSyncing) startSync(link);
            continue;
        }
        if (result != oErrNone) {
            if (link->status.load() != oLinkStatusStreamError)
                oDefs_DebugPrintf(oDEBUG_LINK, "oLink %u: stream error %d\n", link->id,
                                  static_cast<int>(result));
            link->status = oLinkStatusStreamError;
            pauseAfterStreamError(link);
            continue;
        }
        if (link->status.load() == oLinkStatusSyncing)
            syncByte(link, byte);
        else
            parseByte(link, byte);
    }
    return nullptr;
}

bool oLink_WriteThrough(oLinkRecord* link, const oPacket* packet, uint64_t user) {
    // A write under way (the out-pipe's or another put's): the packet queues behind it instead of
    // waiting here.
    std::unique_lock lock(link->sendMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Starting, syncing or stopping links queue as they always did: a sync drains what was put meanwhile,
    // and the last writes of a stop are the out-pipe's.
    if (!link->running.load() || link->status.load() != oLinkStatusRunning) return false;
    if (link->stream == nullptr || !link->stream->writeBuffered) return false;
    // The FIFO first, then the flag: a packet the out-pipe took since the FIFO was looked at has set it.
    if (oPacketFifo_GetLength(link->outFifo) != 0 || link->outPipeSending.load()) return false;
    writePacket(link, packet, user);
    return true;
}

void* oLink_OutPipe(void* record) {
    auto* link = static_cast<oLinkRecord*>(record);
    link->outReady = true;
    while (link->running.load()) {
        uint64_t user = 0;
        oPacket* packet =
            oPacketFifo_AwaitFirstTagged(link->outFifo, takeForSending, link, kOutPipeWaitMs, &user);
        if (packet == nullptr) continue;
        std::lock_guard lock(link->sendMutex);
        // Its user gave up on its answers while it waited for the lock: nobody waits for it any more.
        const bool forgotten =
            user != 0 && (link->forgottenInFlightUnknown ||
                          std::find(link->forgottenInFlight.begin(), link->forgottenInFlight.end(), user) !=
                              link->forgottenInFlight.end());
        if (forgotten)
            oPacket_Destroy(&packet);
        else
            send(link, packet, user);
        link->forgottenInFlight.clear();
        link->forgottenInFlightUnknown = false;
        link->outPipeSending = false;
    }
    // Under the send lock, so a put writing through as the stop began has finished, and later ones see
    // the link not running and queue (or, refused, do not). Whatever is still queued (the route-off
    // packet of a stop) goes out in order: at most what the FIFO holds, so that packets queued meanwhile
    // (the reader's heartbeat answers until it ends) cannot keep the stop waiting.
    std::lock_guard lock(link->sendMutex);
    for (int64_t left = oPACKETFIFO_CAPACITY; left > 0; --left) {
        uint64_t user = 0;
        oPacket* packet = oPacketFifo_GetTagged(link->outFifo, &user);
        if (packet == nullptr) break;
        send(link, packet, user);
    }
    return nullptr;
}
