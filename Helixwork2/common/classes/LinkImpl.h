#pragma once
// The implementation record behind a Link; shared by the Link's source files only.

#include "classes/Link.h"
#include "classes/LocklessQueue_SPSC.h"
#include "classes/StreamEntry.h"
#include "support/oLogger.h"

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Corvanta::Helixwork {

constexpr uint32_t LINK_CALLBACK_QUEUE_CAPACITY = 500;
constexpr size_t LINK_NAME_MAX = 1024;

// UEI commands with protocols of their own: store slots and factory data.
constexpr uint8_t kCommandStore = 0x04;
constexpr uint8_t kCommandFactory = 0x5E;
// How many wildcard masks a stream key has: one for each non-empty set of its four wildcard elements.
constexpr int kMaskCount = 15;

// What the callback thread works on: the job queue and the lock that keeps it to one consumer. The Link
// and its callback thread share it, so a callback that destroys its own Link leaves the thread all that
// it still touches on its way out.
struct CallbackState {
    LocklessQueue_SPSC<asyncPacket> queue{LINK_CALLBACK_QUEUE_CAPACITY};
    // Taken by the consumer for each pop, so the queue never has two consumers, even for the moment
    // a stopping callback thread and its successor overlap.
    std::mutex consumerMutex;
};

struct Link::impl {
    explicit impl(Link& owner, const char* name);
    ~impl();

    Link& owner;
    uint32_t linkId = 0;
    oLogger* packetLogger = nullptr;
    uint32_t packetLoggerLinkId = 0; // the engine link the logger reads
    oEtherConfig config;
    std::map<uint64_t, StreamEntry> streams;
    std::unique_ptr<std::thread> callbackThread;
    std::shared_ptr<CallbackState> callbacks = std::make_shared<CallbackState>();
    std::promise<void> stopPromise;
    std::mutex streamMutex; // guards streams
    std::unique_ptr<std::string> name;
    linkSpec* specifier = nullptr;

    // Starting and stopping the callback thread. Held only for the switch itself, never while joining
    // a thread or sending anything.
    std::mutex threadMutex;
    // Callback threads that stopped themselves (a callback removed the last registration); joined by
    // the next switch made from another thread, or at destruction.
    std::vector<std::thread> retiredThreads;
    // This Link installed its filter on the engine link (a shared engine link has one user filter).
    bool filterInstalled = false;
    // Set while streams are being switched off for a disconnect, and for good at destruction: a
    // callback that registers meanwhile must not reinstall the filter or start another thread.
    bool streamsClosing = false;

    oErr setSpecifier(const linkSpec& spec);
    // through: the engine link that a network-client connect shares (0: a link of its own).
    oErr connectHelper(uint32_t through);
    oErr linkCreateHelper(uint32_t through);
    oErr waitForLink(int tries);
    oErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    oErr _fallbackHelper(linkType type, uint32_t serialNumber, uint8_t model);

    oErr installStreamFilter(bool on);
    void queueAsyncCallback(const StreamEntry& entry, const oPacket* packet);
    static void asyncWork(std::shared_ptr<CallbackState> state, std::future<void> stop);
    // Stops the callback thread (if any) and frees every job still queued. Safe from the callback
    // thread itself, and without an engine link.
    void stopCallbackThread();
    void joinRetiredThreads();
    // Removes this Link's filter from the engine link, clears the map and stops the thread; needs no
    // engine link. Registrations stay refused until reopenStreams().
    void switchStreamsOff();
    void reopenStreams();
    // Erases every entry that a registration of (module, command, option, index) selects.
    void eraseRegistration(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    static void readDebugBuffer(oFile* file, uint32_t linkId);
};

} // namespace Corvanta::Helixwork
