#pragma once
// Records of the link engine, shared by its source files only.

#include "link/oLink.h"
#include "packet/oPacketLog.h"
#include "support/oMutex.h"
#include "support/oThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

constexpr uint16_t oLINK_CHECK = 0xCEED;
constexpr uint8_t oLINK_PING_ADDRESS = 0xAD;
constexpr uint8_t oLINK_ROUTE_ADDRESS = 0xAF;
constexpr uint32_t oLINK_KIND_STREAM_IDENTIFIER = 0xFFFFFFFF;

// Sync procedure states (0: not syncing).
enum oLinkSyncState : uint32_t {
    kSyncStateIdle = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// A descriptor that other threads make readable to wake the in-pipe from its wait on the stream.
struct oLinkWakeDescriptor {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // -1 without one: waits then run to their time-out
    oLinkWakeDescriptor() = default;
    oLinkWakeDescriptor(const oLinkWakeDescriptor&) = delete;
    oLinkWakeDescriptor& operator=(const oLinkWakeDescriptor&) = delete;
    ~oLinkWakeDescriptor() {
        if (fd >= 0) close(fd);
    }
};

struct oLinkRecord {
    uint16_t check = 0;
    uint32_t id = 0;
    // One start, stop, sync or reset at a time: holders of a shared id may call them together, and each
    // needs the pipe threads and the stream as it left them.
    std::mutex lifecycleMutex;
    // Read by other threads without a lock.
    std::atomic<bool> running{false};
    std::atomic<uint32_t> status{oLinkStatusNoStream};
    std::atomic<bool> inReady{false};
    std::atomic<bool> outReady{false};
    // Set as a stop begins, cleared as the link starts again: puts are refused meanwhile, so a user who
    // keeps putting cannot keep the stop's last writes going.
    std::atomic<bool> stopping{false};

    // Renewed by a reset while other threads (users, a broker serving the link) look them up.
    std::atomic<uint64_t> inFifo{0};
    std::atomic<uint64_t> outFifo{0};
    // One writer on the stream at a time: the out-pipe, or a put writing its packet through.
    std::mutex sendMutex;
    // Set under the out FIFO's lock as the out-pipe takes a packet, cleared under sendMutex once the
    // packet is written: a put must not write past a packet that left the FIFO but not yet the link.
    std::atomic<bool> outPipeSending{false};
    // Users that forgot their answers while that packet was on its way (under sendMutex): the out-pipe
    // does not write it when it is one of theirs, nor at all when the list could not take a user.
    std::vector<uint64_t> forgottenInFlight;
    bool forgottenInFlightUnknown = false;
    // Held by the in-pipe from asking the stream whom a packet answers until it is queued, and by a
    // forget while it tells the stream and takes the user's answers off the incoming FIFO: an answer
    // is either queued before the forget, which takes it off, or learns of the forget and is dropped.
    std::mutex answerMutex;
    oPacket* parser = nullptr; // in-pipe only
    oThread* inPipe = nullptr;
    oThread* outPipe = nullptr;
    // Released and replaced by a reset under sendMutex, once the pipe threads have ended: any other
    // thread uses it under that lock only.
    oStream* stream = nullptr;

    uint32_t syncState = kSyncStateIdle; // in-pipe only
    uint8_t syncAddress = 1;

    std::atomic<oPacketLog*> log{nullptr};
    uint32_t logSize = 0;
    oMutex* logMutex = nullptr;

    oLinkUserFilter userFilter = nullptr; // under userFilterMutex
    void* userFilterReference = nullptr;
    oMutex* userFilterMutex = nullptr;

    // Wakes the in-pipe's wait for data when the link stops or a sync is requested, and, on a stream
    // that cannot be waited on, when a packet has been sent (an answer is likely to follow).
    std::mutex activityMutex;
    std::condition_variable activity;
    uint64_t activityCount = 0;
    oLinkWakeDescriptor wake;
};

struct oLinkEntry {
    uint32_t id = 0;
    uint32_t linkedId = 0;
    oServer* server = nullptr;
    uint32_t identifier = 0;
    uint32_t port = 0;
    uint32_t clientNumber = 0;
    uint32_t kind = oLinkKindStream;
    int16_t useCount = 0;
    oLinkRecord* link = nullptr;
    oLinkEntry* next = nullptr;
};

// The link record of a live id, or null. The record stays valid while the caller holds a use of the id.
oLinkRecord* oLink_Record(uint32_t id);

// The user of a link that the calling thread is: a number of its own, never 0 (0 stands for the link
// itself). Users put requests and wait for their answers on their own threads, so a user that gives up
// waiting forgets the answers to the requests it put, and no other user's.
uint64_t oLink_CurrentUser();

// Pipe threads (oLinkPipes.cpp).
void* oLink_InPipe(void* record);
void* oLink_OutPipe(void* record);
// Wakes the in-pipe if it waits for data (a stop or a sync request).
void oLink_NotifyActivity(oLinkRecord* link);
// A packet on the stack holding a copy of the data, ready to be queued.
oPacket oLink_MakePacket(uint8_t address, uint8_t length, const uint8_t* data);
// Writes a valid packet that the user put to a running link's stream from the calling thread when the
// stream's writes are buffered, nothing is queued or being sent ahead of it, and no other write is under
// way; false when the packet must be queued instead.
bool oLink_WriteThrough(oLinkRecord* link, const oPacket* packet, uint64_t user);
