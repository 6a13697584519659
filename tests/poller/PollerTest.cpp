#include "software-common/Threading/PollerThreadSafe.h"

#include "log_capture/LogCapture.h"
#include "test_wait/Eventually.h"
#include "text_match/TextMatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using helix::testwait::eventually;

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override { _capture = helix::logcapture::LogCapture::install(); }

    std::vector<std::string> messagesMatching(const std::string& pattern) {
        std::vector<std::string> found;
        for (const auto& m : _capture->messages()) {
            if (helix::textmatch::contains(m, pattern)) {
                found.push_back(m);
            }
        }
        return found;
    }

    std::shared_ptr<helix::logcapture::LogCapture> _capture;
};

TEST_F(PollerTest, ConstructorResultIsVisibleAtOnce) {
    std::atomic<int> calls{0};
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id firstCallThread;
    PollerThreadSafe<int> poller(
        1h,
        [&] {
            if (calls++ == 0) {
                firstCallThread = std::this_thread::get_id();
            }
            return 42;
        },
        defaultExceptionHandler);
    EXPECT_EQ(poller.value.get(), 42);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(firstCallThread, caller);
    EXPECT_NE(poller.get_id(), caller);
}

TEST_F(PollerTest, ExceptionFromFirstEvaluationLeavesConstructor) {
    EXPECT_THROW(PollerThreadSafe<int>(
                     10ms, []() -> int { throw std::runtime_error("no device"); }, defaultExceptionHandler),
                 std::runtime_error);
}

TEST_F(PollerTest, DestructionWithLongPeriodReturnsAtOnce) {
    const auto start = Clock::now();
    {
        PollerThreadSafe<int> poller(
            1h, [] { return 1; }, defaultExceptionHandler);
        std::this_thread::sleep_for(20ms); // let the thread reach its wait
    }
    EXPECT_LT(Clock::now() - start, 5s);
}

// A stop waits for the run in progress to finish, and no run starts after it. The run in progress lasts
// until the stop has begun, however long the test thread takes to get there, and a little beyond, so the
// stop finds it still running.
TEST_F(PollerTest, DestructionWaitsForRunInProgressOnly) {
    std::atomic<int> calls{0};
    std::atomic<bool> inSecondRun{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> secondRunFinished{false};
    auto poller = std::make_unique<PollerThreadSafe<int>>(
        5ms,
        [&] {
            const int n = ++calls;
            if (n == 2) {
                inSecondRun = true;
                EXPECT_TRUE(eventually([&] { return stopping.load(); }));
                std::this_thread::sleep_for(50ms);
                secondRunFinished = true;
            }
            return n;
        },
        defaultExceptionHandler);
    ASSERT_TRUE(eventually([&] { return inSecondRun.load(); }));
    stopping = true;
    poller.reset();
    EXPECT_TRUE(secondRunFinished.load());
    EXPECT_EQ(calls.load(), 2);
}

// A result that notes when it is published (assigned to the poller's value).
struct Noted {
    int n = 0;
    std::atomic<int>* published = nullptr;
    Noted(int n, std::atomic<int>* published) : n(n), published(published) {}
    Noted(const Noted&) = default;
    Noted& operator=(const Noted& other) {
        n = other.n;
        published = other.published;
        *published = n;
        return *this;
    }
};

// A stop requested while a run is under way returns at once; that run is the last, and what it gives is
// not published (its owner may have cut it short), so the value stays at the last whole run's result.
TEST_F(PollerTest, RequestedStopDoesNotWaitAndPublishesNothingFurther) {
    std::atomic<int> calls{0};
    std::atomic<int> published{0};
    std::atomic<bool> inSecondRun{false};
    std::atomic<bool> stopRequested{false};
    auto poller = std::make_unique<PollerThreadSafe<Noted>>(
        5ms,
        [&] {
            const int n = ++calls;
            if (n == 2) {
                inSecondRun = true;
                // Waiting here for the request: a request that waited for the run would never return.
                EXPECT_TRUE(eventually([&] { return stopRequested.load(); }));
            }
            return Noted(n, &published);
        },
        defaultExceptionHandler);
    ASSERT_TRUE(eventually([&] { return inSecondRun.load(); }));
    poller->requestStop();
    stopRequested = true;
    EXPECT_EQ(poller->value.get().n, 1);
    poller.reset();
    EXPECT_EQ(calls.load(), 2) << "a run began after the stop was requested";
    EXPECT_EQ(published.load(), 0) << "the stopped run's result was published";
}

// A stop requested while the thread waits for its next run wakes it: no run follows, however long the
// period.
TEST_F(PollerTest, RequestedStopBetweenRunsEndsThePolling) {
    std::atomic<int> calls{0};
    auto poller = std::make_unique<PollerThreadSafe<int>>(1h, [&] { return ++calls; }, defaultExceptionHandler);
    poller->requestStop();
    poller.reset();
    EXPECT_EQ(calls.load(), 1) << "only the constructor's run";
}

TEST_F(PollerTest, OverrunIsLoggedAndScheduleRestartsFromLateFinish) {
    constexpr auto period = 50ms;
    constexpr auto slowRun = 120ms;
    std::mutex timesMutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> runs; // start, end of each thread run
    std::atomic<int> calls{0};
    {
        PollerThreadSafe<int> poller(
            period,
            [&] {
                const int n = calls++;
                if (n == 0) {
                    return 0; // the constructor's evaluation
                }
                const auto start = Clock::now();
                if (n == 1) {
                    std::this_thread::sleep_for(slowRun);
                }
                std::lock_guard<std::mutex> lock(timesMutex);
                runs.emplace_back(start, Clock::now());
                return n;
            },
            defaultExceptionHandler);
        ASSERT_TRUE(eventually([&] { return calls.load() >= 4; }));
    }
    std::lock_guard<std::mutex> lock(timesMutex);
    ASSERT_GE(runs.size(), 2u);
    // Missed slots are not made up: the run after the slow one comes a full period after its late finish.
    EXPECT_GE(runs[1].first - runs[0].second, period);

    const auto overruns = messagesMatching(
        R"(^thread\(\d+\): Polling period is 50 ms, but operation took (\d+) ms to complete$)");
    ASSERT_FALSE(overruns.empty());
    const auto took = helix::textmatch::search(overruns.front(), R"(took (\d+) ms)");
    ASSERT_TRUE(took);
    // Measured from the start of the slot in which the slow run began, so at least the run itself.
    EXPECT_GE(std::stoi(took->groups[1]), slowRun.count()) << overruns.front();
}

TEST_F(PollerTest, ExceptionUnderDefaultHandlerKeepsValueAndPolling) {
    std::atomic<int> calls{0};
    PollerThreadSafe<int> poller(
        2ms,
        [&] {
            if (calls++ == 0) {
                return 7;
            }
            throw std::runtime_error("read failed");
        },
        defaultExceptionHandler);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 5; })) << "polling stopped after an exception";
    EXPECT_EQ(poller.value.get(), 7);
}

TEST_F(PollerTest, HandlerReturningTrueStopsPollingAndKeepsLastGoodValue) {
    std::atomic<int> calls{0};
    std::atomic<int> handled{0};
    PollerThreadSafe<int> poller(
        2ms,
        [&] {
            const int n = calls++;
            if (n < 3) {
                return n + 100;
            }
            throw std::runtime_error("fatal");
        },
        [&](const std::exception& e) {
            EXPECT_STREQ(e.what(), "fatal");
            ++handled;
            return true;
        });
    ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));
    std::this_thread::sleep_for(50ms); // 25 periods: a running poller would have called again
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(poller.value.get(), 102);
}

TEST_F(PollerTest, ValueReadableWhilePollRuns) {
    std::atomic<int> calls{0};
    std::atomic<bool> pollRunning{false};
    std::atomic<bool> release{false};
    PollerThreadSafe<std::string> poller(
        1ms,
        [&] {
            if (calls++ == 0) {
                return std::string("initial");
            }
            pollRunning = true;
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            return std::string("polled");
        },
        defaultExceptionHandler);
    ASSERT_TRUE(eventually([&] { return pollRunning.load(); }));

    // Reads run on another thread so a blocked get() fails the test instead of hanging it.
    auto reads = std::async(std::launch::async, [&] {
        int ok = 0;
        for (int i = 0; i < 1000; ++i) {
            ok += poller.value.get() == "initial";
        }
        return ok;
    });
    const bool finished = reads.wait_for(5s) == std::future_status::ready;
    release = true;
    ASSERT_TRUE(finished) << "value.get() waited for the poll in progress";
    EXPECT_EQ(reads.get(), 1000);
    ASSERT_TRUE(eventually([&] { return poller.value.get() == "polled"; }));
}

// A period of 0 would spin a core: it runs at the smallest period instead, and says so once.
TEST_F(PollerTest, ZeroPeriodDoesNotBusyLoop) {
    std::atomic<long> calls{0};
    const auto start = Clock::now();
    long callsWhileRunning = 0;
    {
        PollerThreadSafe<int> poller(
            0ms, [&] { return static_cast<int>(++calls); }, defaultExceptionHandler);
        EXPECT_EQ(poller.period(), kMinimumPollingPeriod);
        std::this_thread::sleep_for(100ms);
        callsWhileRunning = calls.load();
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Fixed-rate at 1 ms allows at most one run per elapsed millisecond (plus the constructor's).
    EXPECT_LE(callsWhileRunning, elapsedMs + 2);
    EXPECT_GE(callsWhileRunning, 2) << "the poller did not run";
    EXPECT_EQ(messagesMatching("Polling period of 0 ms is too short, polling every 1 ms instead").size(), 1u);
}

// Readers and a writer on different threads: ThreadSanitizer checks that every access is guarded.
TEST(GetterSetterThreadSafeTest, ConcurrentReadsAndWritesSeeWholeValues) {
    GetterSetterThreadSafe<std::string> value(std::string(64, 'a'));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string s = value.get();
                if (s != std::string(64, 'a') && s != std::string(64, 'b')) {
                    ++torn;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        if (i % 2) {
            value.set(std::string(64, 'a'));
        } else {
            value = std::string(64, 'b');
        }
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(value.get(), std::string(64, 'a'));
}

} // namespace
