// Many threads making client streams, and many making broker servers, while the process runs out of
// file descriptors: every creation that finds none left fails with an error code, whatever another
// thread took in the meantime, and nothing ends the process. Each suite runs in a process of its own:
// the open-file limit is the whole process's.

#include "broker/oServer_ZeroMQ.h"
#include "broker/oStream_ZeroMQClient.h"
#include "descriptor_limit/DescriptorShortage.h"
#include "link/oLink.h"
#include "process_stats/ProcessStats.h"
#include "test_wait/Eventually.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;
// Descriptors the process may still open once the threads start: enough for a few creations, which
// keep theirs until the threads are done, so most find none left. (Which ones succeed, if any, depends
// on how the threads meet: a creation that fails part-way holds what it took until it is released.)
constexpr unsigned kSpare = 40;
constexpr int kRounds = 5;

// Runs work(thread) on kThreads threads at once, with the process limited to kSpare more descriptors
// for exactly as long as they work. The threads exist before the limit is set and end after it is
// lifted, so only the work meets the shortage (the sanitizers check a thread's end with a pipe).
void runShortOfDescriptors(const std::function<void(int)>& work) {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false, lifted = false;
    int ready = 0, done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::unique_lock lock(mutex);
            ++ready;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
            lock.unlock();
            work(t);
            lock.lock();
            ++done;
            changed.notify_all();
            changed.wait(lock, [&] { return lifted; });
        });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready == kThreads; });
    {
        helix::testlimits::DescriptorShortage shortage(kSpare);
        go = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done == kThreads; });
    }
    lifted = true;
    changed.notify_all();
    lock.unlock();
    for (std::thread& thread : threads)
        thread.join();
}

// The outcome of each creation: how many gave each result code.
std::string describe(const std::map<oErr, int>& results) {
    std::string text;
    for (const auto& [code, count] : results)
        text += std::to_string(code) + " x" + std::to_string(count) + " ";
    return text;
}

// The descriptors of the process come back to what they were: ZeroMQ closes a socket's descriptor on a
// thread of its own, a moment after the socket is closed.
void expectDescriptorsBackTo(size_t before) {
    EXPECT_TRUE(helix::testwait::eventually([&] {
        return helix::procstats::openDescriptors(getpid()) <= before;
    })) << helix::procstats::openDescriptors(getpid())
        << " descriptors open, " << before << " before";
}

TEST(ClientStreamsShortOfDescriptors, EveryCreationThatFindsNoneLeftIsAnErrorOnAnyThread) {
    constexpr int kStreamsPerThread = 50;
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(router, nullptr);
    const int port = zsock_bind(router, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // One stream made and gone first: whatever is set up once per process is there before the shortage.
    oStream* first = nullptr;
    ASSERT_EQ(oStream_CreateClient(loopback, static_cast<uint16_t>(port), &first), oErrNone);
    oStream_Destroy(&first);
    const size_t before = helix::procstats::openDescriptors(getpid());

    struct Made {
        oErr result;
        oStream* stream;
    };
    // Several times over: whether two threads meet in the moment that matters is up to the scheduler.
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::vector<Made>> made(kThreads);
        runShortOfDescriptors([&](int t) {
            made[t].reserve(kStreamsPerThread);
            for (int i = 0; i < kStreamsPerThread; ++i) {
                oStream* stream = nullptr;
                const oErr result = oStream_CreateClient(loopback, static_cast<uint16_t>(port), &stream);
                made[t].push_back({result, stream});
            }
        });

        std::map<oErr, int> results;
        int inconsistent = 0;
        for (auto& ofThread : made) {
            for (Made& m : ofThread) {
                ++results[m.result];
                if ((m.result == oErrNone) != (m.stream != nullptr)) ++inconsistent;
                if (m.stream) oStream_Destroy(&m.stream);
            }
        }
        SCOPED_TRACE(describe(results));
        EXPECT_EQ(inconsistent, 0) << "a creation's result and its stream disagree";
        EXPECT_LT(results[oErrNone], kThreads * kStreamsPerThread) << "the process never ran short";
        expectDescriptorsBackTo(before);
    }

    // With descriptors again, streams are made as before.
    oStream* stream = nullptr;
    EXPECT_EQ(oStream_CreateClient(loopback, static_cast<uint16_t>(port), &stream), oErrNone);
    oStream_Destroy(&stream);
    zsock_destroy(&router);
}

// A device link that never hears from its device: enough for a server to start on.
oErr silentGet(uint8_t*, void*) {
    return oErrNotReady;
}
oErr swallowingWrite(const uint8_t*, uint32_t, void*, oStream*) {
    return oErrNone;
}

TEST(ServersShortOfDescriptors, EveryStartThatFindsNoneLeftIsAnErrorOnAnyThread) {
    constexpr int kServersPerThread = 20;
    // A device link per thread, made before the shortage: each thread's servers take turns on its own.
    std::vector<uint32_t> links;
    for (int t = 0; t < kThreads; ++t) {
        oStream* stream = oStream_Create(silentGet, nullptr, swallowingWrite, nullptr, nullptr);
        ASSERT_NE(stream, nullptr);
        links.push_back(oLink_Create(stream));
        ASSERT_NE(links.back(), 0u);
    }
    // One server started and gone first: whatever is set up once per process is there before the
    // shortage.
    oServer* first = oServer_Create(links[0], 0, true);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(oServer_Start(first), oErrNone);
    oServer_Destroy(&first);
    const size_t before = helix::procstats::openDescriptors(getpid());

    struct Made {
        oErr result;
        oServer* server;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::vector<Made>> made(kThreads);
        runShortOfDescriptors([&](int t) {
            made[t].reserve(kServersPerThread);
            for (int i = 0; i < kServersPerThread; ++i) {
                oServer* server = oServer_Create(links[t], 0, true);
                made[t].push_back({server ? oServer_Start(server) : oErrMemory, server});
            }
        });

        std::map<oErr, int> results;
        int unreachable = 0;
        for (auto& ofThread : made) {
            for (Made& m : ofThread) {
                ++results[m.result];
                uint16_t port = 0;
                if (m.result == oErrNone && (oServer_GetPort(m.server, &port) != oErrNone || port == 0))
                    ++unreachable;
                if (m.server) oServer_Destroy(&m.server);
            }
        }
        SCOPED_TRACE(describe(results));
        EXPECT_EQ(unreachable, 0) << "a server reported started without a port to reach it";
        EXPECT_GT(results[oErrResource], 0) << "the process never ran short";
        EXPECT_EQ(results[oErrNone] + results[oErrResource], kThreads * kServersPerThread)
            << "a start that failed reported another code than oErrResource";
        expectDescriptorsBackTo(before);
    }

    // With descriptors again, a server starts as before.
    oServer* server = oServer_Create(links[0], 0, true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(oServer_Start(server), oErrNone);
    oServer_Destroy(&server);
    for (uint32_t& link : links)
        oLink_Destroy(&link);
}

} // namespace
