#include "packet/oPacketFifo.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint16_t kFifoCheck = 0xFEED;

// A queued packet and its putter's tag.
struct Entry {
    oPacket packet;
    uint64_t tag;
};

// A thread sleeping in an await, with what it would take. It lives on that thread's stack and is listed
// in its FIFO only while the thread sleeps there.
struct Waiter {
    oPacketFifoFilter filter;
    void* reference;
    // Where a put hands over the packet this waiter accepted, and its tag.
    oPacket* result;
    uint64_t tag = 0;
    std::condition_variable wake;
    // Set by the put that hands this waiter a packet it accepts (or by destroy), under the FIFO's lock.
    bool woken = false;
    bool handed = false;
};

struct Fifo {
    std::mutex mutex;
    std::deque<Entry> packets;
    // In the order they began to wait, so the longest waiter is offered a packet first.
    std::vector<Waiter*> waiters;
    // The FIFO's own duplicate of an eventfd told of every queued packet, or -1. Being its own, it stays
    // valid whatever the watcher closes, as long as the FIFO might write to it.
    int watchFd = -1;
    bool destroyed = false;
    uint16_t check = kFifoCheck;

    ~Fifo() { endWatch(); }
    // Under the lock.
    void signalWatch() const {
        if (watchFd < 0) return;
        const uint64_t one = 1;
        (void)!::write(watchFd, &one, sizeof one);
    }
    void endWatch() {
        if (watchFd >= 0) ::close(watchFd);
        watchFd = -1;
    }
};

// Waiters keep their own reference to the FIFO, so destroying it while they sleep only marks it
// destroyed and wakes them; the storage goes when the last of them has left.
using FifoRef = std::shared_ptr<Fifo>;

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint64_t, FifoRef> fifos;
    uint64_t nextIdentifier = 1;
};

Registry& registry() {
    // Never destroyed: threads that outlive main may still look FIFOs up.
    static Registry* instance = new Registry;
    return *instance;
}

FifoRef find(uint64_t identifier) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.fifos.find(identifier);
    return found == r.fifos.end() ? nullptr : found->second;
}

// Removes and returns the oldest packet the filter accepts (null filter: the oldest one) with its tag.
// Needs the lock.
bool takeFirst(Fifo& fifo, oPacketFifoFilter filter, void* reference, oPacket& out, uint64_t* tag) {
    for (auto it = fifo.packets.begin(); it != fifo.packets.end(); ++it) {
        if (filter == nullptr || filter(&it->packet, reference)) {
            out = it->packet;
            if (tag) *tag = it->tag;
            fifo.packets.erase(it);
            return true;
        }
    }
    return false;
}

// The oldest packet the filter accepts (null filter: the oldest one), removed, with its tag; null when
// there is none.
oPacket* take(uint64_t identifier, oPacketFifoFilter filter, void* reference, uint64_t* tag) {
    FifoRef fifo = find(identifier);
    if (!fifo) return nullptr;
    oPacket* result = oPacket_Create();
    if (result == nullptr) return nullptr;
    {
        std::lock_guard lock(fifo->mutex);
        if (!fifo->destroyed && takeFirst(*fifo, filter, reference, *result, tag)) return result;
    }
    oPacket_Destroy(&result);
    return nullptr;
}

oPacket* await(uint64_t identifier, oPacketFifoFilter filter, void* reference, uint32_t timeoutMs,
               uint64_t* tag) {
    FifoRef fifo = find(identifier);
    if (!fifo) return nullptr;
    // Allocated up front so that a packet is never removed and then lost for want of memory.
    oPacket* result = oPacket_Create();
    if (result == nullptr) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Waiter self{filter, reference, result, 0, {}, false, false};
    std::unique_lock lock(fifo->mutex);
    while (!fifo->destroyed) {
        if (self.handed) {
            if (tag) *tag = self.tag;
            return result;
        }
        if (takeFirst(*fifo, filter, reference, *result, tag)) return result;
        // Nothing acceptable is queued: sleep until a put brings a packet this waiter accepts, or the
        // time is up. Packets for other waiters do not wake it.
        self.woken = false;
        fifo->waiters.push_back(&self);
        const bool woken = self.wake.wait_until(lock, deadline, [&] { return self.woken; });
        if (!self.woken) std::erase(fifo->waiters, &self);
        if (!woken) break;
    }
    lock.unlock();
    oPacket_Destroy(&result);
    return nullptr;
}

} // namespace

bool drainAll(const oPacket*, void*) {
    return true;
}

uint64_t oPacketFifo_Create() {
    FifoRef fifo(new (std::nothrow) Fifo);
    if (!fifo) return 0;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    try {
        const uint64_t identifier = r.nextIdentifier++;
        r.fifos.emplace(identifier, std::move(fifo));
        return identifier;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

oErr oPacketFifo_Destroy(uint64_t* identifier) {
    if (identifier == nullptr) return oErrParam;
    FifoRef fifo;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto found = r.fifos.find(*identifier);
        if (found == r.fifos.end()) return oErrNotFound;
        fifo = std::move(found->second);
        r.fifos.erase(found);
    }
    {
        std::lock_guard lock(fifo->mutex);
        fifo->packets.clear();
        fifo->signalWatch(); // a watcher waiting for a packet learns of the end at once
        fifo->endWatch();
        fifo->destroyed = true;
        fifo->check = 0;
        // Every sleeper leaves with nothing; each still holds its own reference to the FIFO.
        for (Waiter* waiter : fifo->waiters) {
            waiter->woken = true;
            waiter->wake.notify_one();
        }
        fifo->waiters.clear();
    }
    *identifier = 0;
    return oErrNone;
}

bool oPacketFifo_Exists(uint64_t identifier) {
    FifoRef fifo = find(identifier);
    if (!fifo) return false;
    std::lock_guard lock(fifo->mutex);
    return !fifo->destroyed;
}

int64_t oPacketFifo_GetLength(uint64_t identifier) {
    FifoRef fifo = find(identifier);
    if (!fifo) return 0;
    std::lock_guard lock(fifo->mutex);
    return fifo->destroyed ? -1 : static_cast<int64_t>(fifo->packets.size());
}

oPacket* oPacketFifo_Get(uint64_t identifier) {
    return oPacketFifo_GetTagged(identifier, nullptr);
}

oPacket* oPacketFifo_GetTagged(uint64_t identifier, uint64_t* tag) {
    return take(identifier, nullptr, nullptr, tag);
}

oPacket* oPacketFifo_Await(uint64_t identifier, uint32_t timeoutMs) {
    return await(identifier, drainAll, nullptr, timeoutMs, nullptr);
}

oPacket* oPacketFifo_GetFirst(uint64_t identifier, oPacketFifoFilter filter, void* reference) {
    return filter ? take(identifier, filter, reference, nullptr) : nullptr;
}

oPacket* oPacketFifo_AwaitFirst(uint64_t identifier, oPacketFifoFilter filter, void* reference,
                                uint32_t timeoutMs) {
    return oPacketFifo_AwaitFirstTagged(identifier, filter, reference, timeoutMs, nullptr);
}

oPacket* oPacketFifo_AwaitFirstTagged(uint64_t identifier, oPacketFifoFilter filter, void* reference,
                                      uint32_t timeoutMs, uint64_t* tag) {
    if (filter == nullptr) return nullptr;
    return await(identifier, filter, reference, timeoutMs, tag);
}

namespace {

// Removes every queued entry the predicate selects, keeping the order of the others; how many went.
template <class Selects> uint32_t drainEntries(uint64_t identifier, Selects selects) {
    FifoRef fifo = find(identifier);
    if (!fifo) return 0;
    std::lock_guard lock(fifo->mutex);
    if (fifo->destroyed) return 0;
    // One pass from the oldest packet; the packets kept close up in their order.
    auto kept = fifo->packets.begin();
    for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it) {
        if (!selects(*it)) *kept++ = *it;
    }
    const auto removed = static_cast<uint32_t>(fifo->packets.end() - kept);
    fifo->packets.erase(kept, fifo->packets.end());
    return removed;
}

} // namespace

uint32_t oPacketFifo_DrainPackets(uint64_t identifier, oPacketFifoFilter filter, void* reference) {
    if (filter == nullptr) return 0;
    return drainEntries(identifier, [&](const Entry& entry) { return filter(&entry.packet, reference); });
}

uint32_t oPacketFifo_DrainTagged(uint64_t identifier, uint64_t tag) {
    return drainEntries(identifier, [tag](const Entry& entry) { return entry.tag == tag; });
}

oErr oPacketFifo_Put(uint64_t identifier, const oPacket* packet) {
    return oPacketFifo_PutTagged(identifier, packet, 0);
}

oErr oPacketFifo_PutTagged(uint64_t identifier, const oPacket* packet, uint64_t tag) {
    if (!oVALIDPACKET(packet)) return oErrParam;
    FifoRef fifo = find(identifier);
    if (!fifo) return oErrParam;
    {
        std::lock_guard lock(fifo->mutex);
        if (fifo->destroyed) return oErrCancel;
        try {
            // A FIFO nobody reads must not grow without bound, but the newest packets (a pending reply
            // among them) are the ones worth keeping.
            if (static_cast<int64_t>(fifo->packets.size()) >= oPACKETFIFO_CAPACITY) fifo->packets.pop_front();
            fifo->packets.push_back({*packet, tag});
        } catch (const std::bad_alloc&) {
            return oErrResource;
        }
        // Only the longest sleeper that accepts the packet is woken: the others would find nothing for
        // them and sleep again. The packet is handed straight to it, so its filter (which may gather what
        // it matched, as byte-array reads do) sees the packet once, as when it takes it from the queue.
        // It is notified under the lock, as it lives on its own stack and may leave as soon as the lock
        // is free.
        for (auto it = fifo->waiters.begin(); it != fifo->waiters.end(); ++it) {
            Waiter* waiter = *it;
            if (waiter->filter == nullptr || waiter->filter(&fifo->packets.back().packet, waiter->reference)) {
                fifo->waiters.erase(it);
                *waiter->result = fifo->packets.back().packet;
                waiter->tag = tag;
                fifo->packets.pop_back();
                waiter->handed = true;
                waiter->woken = true;
                waiter->wake.notify_one();
                return oErrNone;
            }
        }
        fifo->signalWatch();
    }
    return oErrNone;
}

oErr oPacketFifo_Watch(uint64_t identifier, int watchFd) {
    FifoRef fifo = find(identifier);
    if (!fifo) return oErrParam;
    const int own = watchFd < 0 ? -1 : ::fcntl(watchFd, F_DUPFD_CLOEXEC, 0);
    if (watchFd >= 0 && own < 0) return oErrResource;
    std::lock_guard lock(fifo->mutex);
    if (fifo->destroyed) {
        if (own >= 0) ::close(own);
        return oErrParam;
    }
    fifo->endWatch();
    fifo->watchFd = own;
    return oErrNone;
}
