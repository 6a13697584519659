// The rate-limited line for floods of events: one line per window at most, every event accounted for,
// and the count of a burst told once the burst is over.

#include "software-common/Logging/RateLimitedLog.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Corvanta::Logging::RateLimitedLog;
using helix::testwait::eventually;

// The lines a log wrote: events logged in full and lines of counted events, each with its number and
// the time it was written.
class Lines {
public:
    struct Line {
        bool inFull;
        size_t more;
        std::chrono::steady_clock::time_point at;
    };

    RateLimitedLog::CountLine countLine() {
        return [this](size_t more) { add(false, more); };
    }
    RateLimitedLog::EventLine eventLine() {
        return [this](size_t more) { add(true, more); };
    }

    std::vector<Line> lines() {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    // Events told so far: one per line in full, plus the number each line says were left out.
    size_t told() {
        size_t events = 0;
        for (const auto& line : lines())
            events += (line.inFull ? 1 : 0) + line.more;
        return events;
    }

private:
    void add(bool inFull, size_t more) {
        std::lock_guard lock(_mutex);
        _lines.push_back({inFull, more, std::chrono::steady_clock::now()});
    }

    std::mutex _mutex;
    std::vector<Line> _lines;
};

// Within one window only the first event is written; the rest are counted, and their number is told
// when the log goes, however many there were.
TEST(RateLimitedLog, FirstEventOfAWindowInFullTheRestCounted) {
    Lines lines;
    auto log = std::make_unique<RateLimitedLog>(lines.countLine(), std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i)
        log->event(lines.eventLine());
    const auto during = lines.lines();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].inFull);
    EXPECT_EQ(during[0].more, 0u);

    log.reset();
    const auto after = lines.lines();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_FALSE(after[1].inFull);
    EXPECT_EQ(after[1].more, 999u);
}

// A log with nothing counted writes nothing more when it goes.
TEST(RateLimitedLog, NothingCountedNothingToldAtTheEnd) {
    Lines lines;
    {
        RateLimitedLog log(lines.countLine(), std::chrono::hours(1));
        log.event(lines.eventLine());
    }
    EXPECT_EQ(lines.lines().size(), 1u);
}

// Bursts from many threads: once each burst is over its count is told without any further event, the
// lines are at least a window apart, and after a quiet window the next event is written in full again.
TEST(RateLimitedLog, CountOfABurstIsToldWhenItsWindowIsOver) {
    constexpr auto kWindow = 100ms;
    Lines lines;
    RateLimitedLog log(lines.countLine(), kWindow);
    size_t sent = 0;
    for (int burst = 0; burst < 3; ++burst) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i)
                    log.event(lines.eventLine());
            });
        for (auto& thread : threads)
            thread.join();
        sent += 8 * 200;
        ASSERT_TRUE(eventually([&] { return lines.told() >= sent; })) << lines.told() << " of " << sent;
        EXPECT_EQ(lines.told(), sent);
        // Quiet for a window: the next event starts a new window.
        const auto last = lines.lines().back().at;
        std::this_thread::sleep_until(last + kWindow + 10ms);
    }
    const auto written = lines.lines();
    for (size_t i = 1; i < written.size(); ++i)
        EXPECT_GE(written[i].at - written[i - 1].at, kWindow) << "line " << i;
    size_t inFull = 0;
    for (const auto& line : written)
        inFull += line.inFull ? 1 : 0;
    EXPECT_GE(inFull, 3u) << "each burst begins with a line in full";
    EXPECT_LT(written.size(), sent / 10) << "a line per event";
}

} // namespace
