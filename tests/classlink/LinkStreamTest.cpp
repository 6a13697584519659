// The Link's stream cache and callbacks against the emulated hub: registrations and the stream-control
// exchange, samples taken out of the packet flow, cached values, wildcard registrations, the callback
// thread (its bound, a callback that removes its own registration, jobs left queued at a stop) and the
// Link's destruction after a disconnect.

#include "EmulatedHub.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

using namespace Corvanta::Helixwork;
using namespace classlinktest;
using hubemu::Packet;

// Freed memory is filled, so a thread that goes on using the memory of a destroyed Link fails at once
// instead of finding stale contents that still look right.
extern "C" const char* __asan_default_options() {
    return "max_free_fill_size=4096";
}

namespace {

// Counts callbacks; optionally holds the first one until released.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    bool holdFirst = false;
    bool released = false;
    std::vector<std::vector<uint8_t>> packets;

    oErr record(const oPacket* packet) {
        std::unique_lock lock(mutex);
        ++calls;
        packets.emplace_back(packet->data, packet->data + packet->length);
        cv.notify_all();
        if (holdFirst && calls == 1) cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        return oErrNone;
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

Link::streamCallback recorderCallback() {
    return [](const oPacket* packet, void* reference) {
        return static_cast<Recorder*>(reference)->record(packet);
    };
}

class LinkStreams : public EmulatedHub {
protected:
    // Every byte the hub sent so far has passed the link's reader: a ping's answer comes after them.
    void flush() {
        uint8_t address = 0;
        ASSERT_EQ(link->getModuleAddress(&address), oErrNone);
    }
    uint32_t lowKey(uint8_t command, uint8_t option, uint8_t index) {
        return static_cast<uint32_t>(Link::createStreamKey(module, command, option, index, 0));
    }
};

TEST_F(LinkStreams, WildcardRegistrationCachesSamplesAndCallsBack) {
    Recorder recorder;
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 0xFF, 3, true, recorderCallback(), &recorder),
              oErrNone);
    EXPECT_EQ(emulator->activeStreams().count(lowKey(kPort, 0xFF, 3)), 1u);
    uint8_t status = 0;
    ASSERT_EQ(link->isLinkStreaming(module, &status), oErrNone);
    EXPECT_EQ(status, 1);

    emulator->injectPacket(sample16(module, kPort, 1, 3, 0x1234));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(module, kPort, 1, 3, 0, &value), oErrNone);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(link->getStreamValue(module, kPort, 1, 3, 0, &value), oErrStreamStale);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(link->getStreamValue(module, kPort, 2, 3, 0, &value), oErrNotFound);

    // The next sample refreshes the cached value.
    emulator->injectPacket(sample16(module, kPort, 1, 3, 0x0042));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
    EXPECT_EQ(link->getStreamValue(module, kPort, 1, 3, 0, &value), oErrNone);
    EXPECT_EQ(value, 0x42u);

    // A sample nobody registered for is consumed and cached nowhere; samples never reach the queue.
    emulator->injectPacket(sample16(module, kPort, 1, 4, 7));
    flush();
    EXPECT_EQ(link->getStreamValue(module, kPort, 1, 4, 0, &value), oErrNotFound);
    const uint8_t match[] = {kPort, 1};
    uint8_t length = sizeof(match);
    uint8_t buffer[28];
    EXPECT_EQ(link->receivePacket(module, match, &length, buffer), oErrTimeout);
    EXPECT_EQ(recorder.count(), 2);

    // All wildcards list the cached values only, not the registration.
    std::map<uint64_t, uint32_t> cached;
    ASSERT_EQ(link->getStreamStatus(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, &cached), oErrNone);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.begin()->first, Link::createStreamKey(module, kPort, 1, 3, 0));
    EXPECT_EQ(cached.begin()->second, 0x42u);
    EXPECT_EQ(link->getStreamStatus(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, nullptr), oErrParam);
    EXPECT_EQ(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).size(), 2u);

    // Disabling removes the registration and every entry it made; the empty map drops the filter.
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 0xFF, 3, false, nullptr, nullptr), oErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_TRUE(emulator->activeStreams().empty());
    emulator->injectPacket(sample16(module, kPort, 1, 3, 9));
    length = sizeof(match);
    ASSERT_EQ(link->receivePacket(module, match, &length, buffer), oErrNone)
        << "no filter: the sample is queued";
    EXPECT_EQ(recorder.count(), 2);
}

TEST_F(LinkStreams, RegistrationFailuresChangeNothing) {
    EXPECT_EQ(link->enableStream(7, kPort, 1, 3, true), oErrParam);
    EXPECT_EQ(link->enableStream(0xFF, kPort, 1, 3, true), oErrParam);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_TRUE(emulator->activeStreams().empty());

    // The hub refuses stream control: the registration is undone and the code returned.
    emulator->setCommandHandler(0x5D, [](hubemu::HubProfile& profile, const Packet& p) {
        return std::vector{
            Packet(profile.moduleAddress, {0x5D, static_cast<uint8_t>(p.data[1] | 0x40), 0x80, 29})};
    });
    EXPECT_EQ(link->enableStream(module, kPort, 1, 3, true), oErrInvalidOption);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

    // The hub does not answer: a time-out, undone as well.
    emulator->setCommandHandler(0x5D,
                                [](hubemu::HubProfile&, const Packet&) { return std::vector<Packet>{}; });
    EXPECT_EQ(link->enableStream(module, kPort, 1, 3, true), oErrTimeout);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

    Link unconnected("none");
    EXPECT_EQ(unconnected.enableStream(module, kPort, 1, 3, true), oErrConfiguration);
    EXPECT_TRUE(unconnected.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty())
        << "a registration that cannot be served is not kept";
    uint8_t status = 0;
    EXPECT_EQ(unconnected.isLinkStreaming(module, &status), oErrConnection);
}

TEST_F(LinkStreams, CallbackQueueIsBoundedAndLeftoverJobsAreFreedAtStop) {
    Recorder recorder;
    recorder.holdFirst = true;
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 1, 3, true, recorderCallback(), &recorder),
              oErrNone);
    emulator->injectPacket(sample16(module, kPort, 1, 3, 0));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 1; })); // now held in the callback

    // 600 more samples while the callback thread is held: the ring keeps 499 of them.
    std::vector<uint8_t> burst;
    for (uint16_t i = 1; i <= 600; ++i)
        sample16(module, kPort, 1, 3, i).appendWire(burst);
    emulator->injectBytes(burst);
    flush();
    uint32_t value = 0;
    ASSERT_EQ(link->getStreamValue(module, kPort, 1, 3, 0, &value), oErrNone);
    EXPECT_EQ(value, 600u) << "the cache sees every sample, queued or not";

    recorder.release();
    ASSERT_TRUE(eventually([&] { return recorder.count() == 500; }));
    flush();
    EXPECT_EQ(recorder.count(), 500);
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.packets[1][13], 1) << "the oldest queued sample ran first";
        EXPECT_EQ(recorder.packets.back()[12] << 8 | recorder.packets.back()[13], 499);
    }

    // Hold the thread again with jobs queued, then stop: the queued jobs are never run, and freed.
    Recorder second;
    second.holdFirst = true;
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 1, 3, true, recorderCallback(), &second), oErrNone);
    emulator->injectPacket(sample16(module, kPort, 1, 3, 1));
    ASSERT_TRUE(eventually([&] { return second.count() == 1; }));
    burst.clear();
    for (uint16_t i = 0; i < 50; ++i)
        sample16(module, kPort, 1, 3, i).appendWire(burst);
    emulator->injectBytes(burst);
    flush();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        second.release();
    });
    EXPECT_EQ(link->disconnect(), oErrNone); // waits for the held callback
    releaser.join();
    EXPECT_EQ(second.count(), 1);
}

TEST_F(LinkStreams, CallbackMayRemoveTheLastRegistration) {
    struct Context {
        Link* link;
        uint8_t module;
        std::atomic<int> calls{0};
        std::atomic<int> result{-1};
    } context{link.get(), module};
    auto selfRemoving = [](const oPacket*, void* reference) {
        auto* c = static_cast<Context*>(reference);
        if (c->calls++ == 0)
            c->result = c->link->registerStreamCallback(c->module, kPort, 1, 3, false, nullptr, nullptr);
        return oErrNone;
    };
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 1, 3, true, selfRemoving, &context), oErrNone);
    emulator->injectPacket(sample16(module, kPort, 1, 3, 5));
    ASSERT_TRUE(eventually([&] { return context.result.load() != -1; }));
    EXPECT_EQ(context.result.load(), oErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

    // Registering again from this thread starts a fresh callback thread.
    Recorder recorder;
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 2, 3, true, recorderCallback(), &recorder),
              oErrNone);
    emulator->injectPacket(sample16(module, kPort, 2, 3, 6));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
    EXPECT_EQ(context.calls.load(), 1);
}

TEST_F(LinkStreams, CallbackRegisteringWhileTheLinkDisconnectsIsRefused) {
    struct Context {
        Link* link = nullptr;
        uint8_t module = 0;
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool go = false;
        std::atomic<int> result{-1};
    } context;
    context.link = link.get();
    context.module = module;
    auto registersLate = [](const oPacket*, void* reference) {
        auto* c = static_cast<Context*>(reference);
        {
            std::unique_lock lock(c->mutex);
            if (c->entered) return oErrNone;
            c->entered = true;
            c->cv.notify_all();
            c->cv.wait_for(lock, std::chrono::seconds(10), [&] { return c->go; });
        }
        c->result = c->link->enableStream(c->module, kPort, 2, 3, true);
        return oErrNone;
    };
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 1, 3, true, registersLate, &context), oErrNone);
    emulator->injectPacket(sample16(module, kPort, 1, 3, 5));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(context.mutex);
        return context.entered;
    }));

    // The disconnect clears the map, then waits for the held callback; only then does it register.
    std::thread disconnecting([&] { link->disconnect(); });
    const bool cleared =
        eventually([&] { return link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty(); });
    {
        std::lock_guard lock(context.mutex);
        context.go = true;
        context.cv.notify_all();
    }
    disconnecting.join();
    ASSERT_TRUE(cleared);
    EXPECT_EQ(context.result.load(), oErrConfiguration);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_TRUE(emulator->activeStreams().count(lowKey(kPort, 2, 3)) == 0) << "nothing was sent";

    // Once disconnected, the Link registers again after a new connect.
    ASSERT_EQ(link->connect(), oErrNone);
    EXPECT_EQ(link->enableStream(module, kPort, 2, 3, true), oErrNone);
}

// A callback may destroy its own Link: the callback thread then ends on its own once the callback
// returns, and on its way out it must touch nothing that went with the Link.
TEST_F(LinkStreams, CallbackMayDestroyItsOwnLink) {
    struct Context {
        std::unique_ptr<Link>* link;
        std::atomic<pid_t> thread{0};
        std::atomic<bool> destroyed{false};
    } context{&link};
    auto selfDestroying = [](const oPacket*, void* reference) {
        auto* c = static_cast<Context*>(reference);
        if (c->destroyed.load()) return oErrNone;
        c->thread = static_cast<pid_t>(syscall(SYS_gettid));
        c->link->reset();
        c->destroyed = true;
        return oErrNone;
    };
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 1, 3, true, selfDestroying, &context), oErrNone);
    emulator->injectPacket(sample16(module, kPort, 1, 3, 5));
    ASSERT_TRUE(eventually([&] { return context.destroyed.load(); }));
    EXPECT_EQ(link, nullptr);
    const std::string task = "/proc/self/task/" + std::to_string(context.thread.load());
    EXPECT_TRUE(helix::testwait::eventually([&] { return access(task.c_str(), F_OK) != 0; }))
        << "the callback thread ended";
}

TEST_F(LinkStreams, DestroyingAfterDisconnectStopsTheCallbackThread) {
    Recorder recorder;
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 1, 3, true, recorderCallback(), &recorder),
              oErrNone);
    emulator->injectPacket(sample16(module, kPort, 1, 3, 1));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
    EXPECT_EQ(link->disconnect(), oErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    link.reset(); // must neither hang nor leave a running thread behind

    // The same with the hub gone first, so the engine link has failed under the registration.
    link = std::make_unique<Link>(tcpSpec(*server), "again");
    ASSERT_EQ(link->connect(), oErrNone);
    ASSERT_EQ(link->registerStreamCallback(module, kPort, 1, 3, true, recorderCallback(), &recorder),
              oErrNone);
    server->stop();
    link.reset();
}

} // namespace
