// The Link's stream cache and stream callbacks: a packet filter on the engine link takes every stream
// sample out of the packet flow, caches the last value of each sampled option and queues the samples
// for the registered callbacks, which a thread of the Link's own runs one at a time.

#include "classes/Link.h"

#include "classes/LinkImpl.h"
#include "link/oLink.h"

#include <chrono>

namespace Corvanta::Helixwork {

namespace {

constexpr uint8_t kCommandStream = 0x5D;
constexpr uint8_t kStreamEnable = 1;
constexpr uint8_t kStreamDisable = 2;
// The status query reuses option 1 under UEI_OPTION_GET.
constexpr uint8_t kStreamStatus = 1;
constexpr auto kIdleSleep = std::chrono::milliseconds(1);

// A wildcard in the wanted element matches anything. A wildcard stored in a key matches only a
// wanted wildcard.
bool elementMatches(uint8_t wanted, uint8_t actual) {
    return wanted == Link::STREAM_WILDCARD || wanted == actual;
}

// A key holding a wildcard is a registration, not a cached value.
bool holdsWildcard(uint64_t key) {
    for (auto element : {Link::STREAM_KEY_MODULE, Link::STREAM_KEY_COMMAND, Link::STREAM_KEY_OPTION,
                         Link::STREAM_KEY_INDEX, Link::STREAM_KEY_SUBINDEX})
        if (Link::getStreamKeyElement(key, element) == Link::STREAM_WILDCARD) return true;
    return false;
}

// Returns the matching keys as a copy, so callers can erase them from the map afterwards.
std::vector<uint64_t> selectKeys(const std::map<uint64_t, StreamEntry>& streams, uint8_t module,
                                 uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : streams) {
        if (elementMatches(module, Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE)) &&
            elementMatches(command, Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND)) &&
            elementMatches(option, Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION)) &&
            elementMatches(index, Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX)) &&
            elementMatches(subindex, Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX)))
            keys.push_back(key);
    }
    return keys;
}

} // namespace

// --- the filter and the callback thread ---------------------------------------------------------

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const oPacket* packet) {
    // Entries without a callback (enableStream registrations and cached values) queue nothing.
    if (!entry.callback) return;
    // The job owns its own copy of the packet, because the callback thread runs it after the
    // filter has returned.
    OwnedPacket copy(oPacket_Copy(packet));
    if (!copy) return;
    // A full queue drops the job (and frees its copy).
    callbacks->queue.push(asyncPacket{entry.callback, entry.reference, std::move(copy)});
}

bool Link::linkStreamFilter(const oPacket* packet, void* implementation) {
    auto* self = static_cast<impl*>(implementation);
    STREAM_PACKET kind;
    // Packets that are not stream packets return false and stay in the packet flow.
    if (self == nullptr || !getStreamPacketType(packet, &kind)) return false;
    const uint8_t* d = packet->data;
    const uint8_t subindex = isSubindexType(kind) ? d[4] : 0;
    // The module is the packet's address, and option and index are masked out of their bytes.
    const uint64_t key = createStreamKey(packet->address, d[0], d[1] & UEI_OPTION_MASK,
                                         d[2] & UEI_SPECIFIER_INDEX_MASK, subindex);
    uint32_t value = 0;
    // A byte-array packet has no value: it reaches the callbacks but never updates the cache.
    const bool hasValue = getStreamSample(packet, nullptr, &value, nullptr) == oErrNone;

    std::lock_guard lock(self->streamMutex);
    auto exact = self->streams.find(key);
    if (exact != self->streams.end()) {
        self->queueAsyncCallback(exact->second, packet);
        if (hasValue) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool registered = false;
    // A registration's key has a wildcard subindex. For example, a sample at (2, 0x10, 1, 0,
    // subindex 0) reaches it at k=7, the mask that wildcards only the subindex.
    for (int k = 0; k < kMaskCount; ++k) {
        const uint64_t wildcardKey = key | _getGenericStreamKeyMask(k);
        if (wildcardKey == key) continue; // the exact entry, already served
        auto it = self->streams.find(wildcardKey);
        if (it == self->streams.end()) continue;
        self->queueAsyncCallback(it->second, packet);
        registered = true;
    }
    // A sample that only a wildcard registration selects gets a cache entry of its own, so
    // getStreamValue can find it by its exact key.
    if (exact == self->streams.end() && registered && hasValue) {
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = value;
        self->streams.emplace(key, std::move(entry));
    }
    // Every stream packet is claimed, whether or not anything is registered for it.
    return true;
}

// The state is held by shared_ptr, so the queue and its lock outlive a Link that a callback
// destroys.
void Link::impl::asyncWork(std::shared_ptr<CallbackState> state, std::future<void> stop) {
    for (;;) {
        asyncPacket job;
        bool got;
        {
            // Checked under the consumer lock: once the stop is signalled this thread never pops again,
            // so a successor thread is the only consumer.
            std::lock_guard lock(state->consumerMutex);
            if (stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
            got = state->queue.pop(job);
        }
        if (!got) {
            // An empty queue is polled again after a 1 ms sleep.
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        try {
            if (job.callback) job.callback(job.packet.get(), job.reference);
        } catch (...) {
            // A callback's failure is its own; the thread serves the next job.
        }
    }
}

void Link::impl::joinRetiredThreads() {
    std::vector<std::thread> joinable;
    {
        std::lock_guard lock(threadMutex);
        for (auto it = retiredThreads.begin(); it != retiredThreads.end();) {
            // A thread cannot join itself, so a retired thread asking for this stays in the list.
            if (it->get_id() == std::this_thread::get_id()) {
                ++it;
                continue;
            }
            joinable.push_back(std::move(*it));
            it = retiredThreads.erase(it);
        }
    }
    // Joined after threadMutex is released, because the lock is never held while a thread is
    // joined.
    for (auto& thread : joinable)
        thread.join();
}

void Link::impl::stopCallbackThread() {
    std::unique_ptr<std::thread> stopping;
    {
        std::lock_guard lock(threadMutex);
        if (!callbackThread) return;
        // Set under threadMutex, so the thread's next check under the consumer lock ends it.
        stopPromise.set_value();
        {
            // Jobs still queued belong to registrations that are gone: free them unrun.
            std::lock_guard consumer(callbacks->consumerMutex);
            asyncPacket job;
            // The queue is drained under the consumer lock, so the stopping thread cannot pop a
            // job between the stop signal and the drain.
            while (callbacks->queue.pop(job))
                job = asyncPacket{};
        }
        stopping = std::move(callbackThread);
        // A fresh promise lets the next started thread receive a future of its own.
        stopPromise = std::promise<void>();
        if (stopping->get_id() == std::this_thread::get_id()) {
            // A callback removed the last registration: its thread cannot wait for itself. It ends as
            // soon as the callback returns and is joined later from another thread.
            retiredThreads.push_back(std::move(*stopping));
            return;
        }
    }
    stopping->join();
}

oErr Link::impl::installStreamFilter(bool on) {
    if (linkId == 0) return oErrConfiguration;
    // Retired threads are joined first, while this call runs outside them.
    joinRetiredThreads();
    {
        std::lock_guard lock(threadMutex);
        // During a disconnect or destruction, a registration may not reinstall the filter.
        if (on && streamsClosing) return oErrConfiguration;
        // Turning off only removes a filter this Link installed, since a shared engine link has
        // one user filter.
        if (on || filterInstalled) {
            oErr e = oLink_InstallUserPacketFilter(linkId, on ? Link::linkStreamFilter : nullptr,
                                                   on ? this : nullptr);
            if (e != oErrNone) return e;
            filterInstalled = on;
        }
        if (on) {
            // An already running thread is kept, so repeated registrations start one thread.
            if (!callbackThread)
                callbackThread =
                    std::make_unique<std::thread>(asyncWork, callbacks, stopPromise.get_future());
            return oErrNone;
        }
    }
    {
        // Turning off clears the map outside threadMutex, then stops the thread.
        std::lock_guard lock(streamMutex);
        streams.clear();
    }
    stopCallbackThread();
    return oErrNone;
}

void Link::impl::switchStreamsOff() {
    {
        std::lock_guard lock(threadMutex);
        streamsClosing = true;
        // The removal's error is ignored, and the flag is cleared regardless.
        if (filterInstalled && linkId != 0) oLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
        filterInstalled = false;
    }
    {
        std::lock_guard lock(streamMutex);
        streams.clear();
    }
    stopCallbackThread();
}

void Link::impl::reopenStreams() {
    std::lock_guard lock(threadMutex);
    streamsClosing = false;
}

void Link::impl::eraseRegistration(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    std::lock_guard lock(streamMutex);
    // The subindex is wildcarded, so every cached value under the registration is erased along
    // with it.
    for (uint64_t selected : selectKeys(streams, module, command, option, index, STREAM_WILDCARD))
        streams.erase(selected);
}

// --- Link members --------------------------------------------------------------------------------

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    // With lock false the map is read without streamMutex. std::mutex is not recursive, so a
    // caller already holding it must pass false.
    if (!lock) return selectKeys(pImpl->streams, module, command, option, index, subindex);
    std::lock_guard guard(pImpl->streamMutex);
    return selectKeys(pImpl->streams, module, command, option, index, subindex);
}

oErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* reference) {
    // Odd module numbers are refused.
    if (module & 1) return oErrParam;
    // Registrations cover every subindex of the option.
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
    // A disable erases first, so the filter and thread are switched off when no entry remains.
    if (!enable) pImpl->eraseRegistration(module, command, option, index);
    bool anyLeft;
    {
        std::lock_guard lock(pImpl->streamMutex);
        if (enable) {
            StreamEntry& entry = pImpl->streams[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.reference = reference;
        }
        anyLeft = !pImpl->streams.empty();
    }
    // The filter goes on while any entry is left and off when the map is empty.
    if (oErr e = pImpl->installStreamFilter(anyLeft); e != oErrNone) {
        // Without a filter the registration would never be served: it must not stay behind.
        if (enable) pImpl->eraseRegistration(module, command, option, index);
        return e;
    }

    uei request;
    request.module = module;
    request.command = kCommandStream;
    request.option = static_cast<uint8_t>(UEI_OPTION_SET | (enable ? kStreamEnable : kStreamDisable));
    request.specifier = UEI_SPECIFIER_REQUEST;
    // Only the low 32 bits (module, command, option, index) are sent, and the wildcard subindex is
    // dropped.
    request.value.intValue = static_cast<uint32_t>(key);
    request.valueType = ueiTypeInt;
    oErr e = sendUEI(request);
    if (e == oErrNone) {
        uei reply;
        reply.module = module;
        reply.command = kCommandStream;
        reply.option = static_cast<uint8_t>(UEI_OPTION_SET_REPLY | (enable ? kStreamEnable : kStreamDisable));
        reply.specifier = 0;
        e = receiveUEI(reply.module, reply.command, reply.option, reply.specifier, &reply);
        if (e == oErrNone && (reply.specifier & UEI_SPECIFIER_ERROR))
            e = oErr_FromErrorReply(reply.value.byteValue);
    }
    // A refused or unanswered request removes the registration, so no entry stays for a stream the
    // device did not enable.
    if (e != oErrNone) pImpl->eraseRegistration(module, command, option, index);
    return e;
}

oErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    // An empty callback caches values without queueing any jobs.
    return registerStreamCallback(module, command, option, index, enable, streamCallback(), nullptr);
}

oErr Link::isLinkStreaming(uint8_t module, uint8_t* status) {
    if (status == nullptr) return oErrParam;
    uei request;
    request.module = module;
    request.command = kCommandStream;
    request.option = UEI_OPTION_GET | kStreamStatus;
    request.specifier = UEI_SPECIFIER_REQUEST;
    if (oErr e = sendUEI(request); e != oErrNone) return e;
    uei reply;
    reply.module = module;
    reply.command = kCommandStream;
    reply.option = kStreamStatus;
    reply.specifier = 0;
    reply.expectedType = ueiTypeByte;
    if (oErr e = receiveUEI(module, reply.command, reply.option, reply.specifier, &reply); e != oErrNone)
        return e;
    // An error reply carries its code in the byte value.
    if (reply.specifier & UEI_SPECIFIER_ERROR) return oErr_FromErrorReply(reply.value.byteValue);
    *status = reply.value.byteValue;
    return oErrNone;
}

oErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    if (value == nullptr) return oErrParam;
    std::lock_guard lock(pImpl->streamMutex);
    auto it = pImpl->streams.find(createStreamKey(module, command, option, index, subindex));
    if (it == pImpl->streams.end()) return oErrNotFound;
    *value = it->second.value;
    if (!it->second.fresh) return oErrStreamStale;
    it->second.fresh = false;
    return oErrNone;
}

oErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           std::map<uint64_t, uint32_t>* status) {
    if (status == nullptr) return oErrParam;
    status->clear();
    std::lock_guard lock(pImpl->streamMutex);
    for (uint64_t key : selectKeys(pImpl->streams, module, command, option, index, subindex))
        if (!holdsWildcard(key)) (*status)[key] = pImpl->streams[key].value;
    return oErrNone;
}

} // namespace Corvanta::Helixwork
