// A device's waiting line on a clock the test drives: who is let in, who is refused at once, in which order
// requests and a hub-state read's exchanges have their turns, and that no way out of a wait leaves a place
// or a turn behind. No device: a turn is held for as long as the test says, by moving the clock.

#include "HelixManager/DeviceLine.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using helix::testwait::eventually;
using Outcome = DeviceLine::Outcome;

// The line's time, moved by the test. A waiter sleeps a real millisecond at a time and looks again.
class DrivenClock final : public DeviceLine::TimeSource {
public:
    DeviceLine::TimePoint now() const override {
        std::lock_guard lock(_mutex);
        return _now;
    }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   DeviceLine::TimePoint) const override {
        wake.wait_for(lock, 1ms);
    }
    void advance(DeviceLine::Duration by) {
        std::lock_guard lock(_mutex);
        _now += by;
    }

private:
    mutable std::mutex _mutex;
    DeviceLine::TimePoint _now = DeviceLine::TimePoint(100h);
};

class LineOnADrivenClock : public ::testing::Test {
protected:
    std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
    DeviceLine::Bounds bounds; // 1 s wait, 100 ms counts as quick
    std::shared_ptr<DeviceLine> line = DeviceLine::make(bounds, clock);

    // Teaches the line a pace: turns of that length, one after the other, each reaching the device.
    void learnPace(DeviceLine::Duration length, int turns = 8) {
        for (int i = 0; i < turns; ++i) {
            auto result = line->request();
            ASSERT_EQ(result.outcome, Outcome::granted);
            clock->advance(length);
            result.turn.reachedDevice();
        }
        ASSERT_EQ(line->pace(), length);
    }

    // A request made on a thread of its own (it may wait); started once the line shows it waiting or it
    // has ended.
    std::future<DeviceLine::Result> requestAside(DeviceLine::Caller caller = {}) {
        const size_t before = line->requestsWaiting();
        auto result = std::async(std::launch::async, [this, caller] { return line->request(caller); });
        EXPECT_TRUE(eventually([&] {
            return line->requestsWaiting() > before || result.wait_for(0s) == std::future_status::ready;
        }));
        return result;
    }

    static bool ready(std::future<DeviceLine::Result>& f) { return f.wait_for(0s) == std::future_status::ready; }

    // Closes the line when a test ends, however it ends.
    struct CloseOnExit {
        std::shared_ptr<DeviceLine> line;
        ~CloseOnExit() { line->close(); }
    };
};

// Requests are let in while the turns ahead end within the wait at the learnt pace, and refused at once
// beyond; every one let in then has its turn before its wait is over, in arrival order.
TEST_F(LineOnADrivenClock, AdmitsWhatThePaceServesWithinTheWaitAndServesItInTime) {
    learnPace(190ms); // one turn at a time
    auto running = line->request();
    ASSERT_EQ(running.outcome, Outcome::granted);
    std::vector<std::future<DeviceLine::Result>> waiting;
    // Ahead of the n-th newcomer: the running turn's 190 ms and n-1 waiting turns of 190 ms each.
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(requestAside());
        EXPECT_FALSE(ready(waiting.back())) << "newcomer " << i << " was not let in";
    }
    EXPECT_EQ(line->request().outcome, Outcome::busy) << "the sixth would wait 1.14 s";
    EXPECT_EQ(line->requestsWaiting(), 5u);

    DeviceLine::Turn turn = std::move(running.turn);
    for (size_t i = 0; i < waiting.size(); ++i) {
        clock->advance(190ms);
        turn.reachedDevice();
        turn = {};
        ASSERT_TRUE(eventually([&] { return ready(waiting[i]); })) << i;
        auto result = waiting[i].get();
        ASSERT_EQ(result.outcome, Outcome::granted) << "request " << i << " had its turn in time";
        for (size_t later = i + 1; later < waiting.size(); ++later)
            EXPECT_FALSE(ready(waiting[later])) << "request " << later << " passed " << i;
        turn = std::move(result.turn);
    }
}

// Before the first turn was timed, the line lets in only what surely has its turn: one turn running and one
// waiting; the rest are refused at once instead of after their whole wait.
TEST_F(LineOnADrivenClock, UnknownPaceLetsInOnlyWhatSurelyFits) {
    auto first = line->request();
    ASSERT_EQ(first.outcome, Outcome::granted);
    auto second = requestAside();
    EXPECT_FALSE(ready(second));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(line->request().outcome, Outcome::busy) << i;
    clock->advance(600ms);
    first.turn.reachedDevice();
    first.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(second); }));
    EXPECT_EQ(second.get().outcome, Outcome::granted);
}

// A read with room to spare gives way to the requests waiting; once the rest would no longer fit after
// them, each of its exchanges that is due (its time shared among its exchanges) goes ahead of them, never
// two in a row while requests wait: a request waits behind one of its exchanges at most. Between two of
// its exchanges, a turn that is the read's by that order, and due, is kept for it.
TEST_F(LineOnADrivenClock, ReadGivesWayWhileItFitsThenGoesAheadNeverTwiceInARow) {
    learnPace(100ms); // one turn at a time
    auto running = line->request();
    ASSERT_EQ(running.outcome, Outcome::granted);
    // 10 exchanges of 100 ms with a request's turn between two, one turn ahead and half the exchanges'
    // time to spare need 2.6 s: by 3 s, it must begin by 0.4 s from now; spread over the 2.7 s it plans
    // with, the first is due at 0.27 s.
    auto read = line->beginRead(clock->now() + 3s, 10);
    std::future<DeviceLine::Result> readTurn, first, second, third, nextTurn;
    // Those still waiting when a check fails leave as the test ends.
    const CloseOnExit closeOnExit{line};
    readTurn = std::async(std::launch::async, [&] { return line->readTurn(read, 10); });
    ASSERT_TRUE(eventually([&] { return line->readsWaiting() == 1; }));
    first = requestAside();
    second = requestAside();
    ASSERT_EQ(line->requestsWaiting(), 2u) << "both fit beside the read's needs";

    clock->advance(100ms);
    running.turn.reachedDevice();
    running.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(first); }));
    auto served = first.get();
    EXPECT_EQ(served.outcome, Outcome::granted) << "the read gave way";
    EXPECT_FALSE(ready(readTurn));

    clock->advance(350ms); // past the read's first due time and its latest start
    served.turn.reachedDevice();
    served.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(readTurn); }));
    auto readsTurn = readTurn.get();
    EXPECT_EQ(readsTurn.outcome, Outcome::granted) << "the read went ahead of the request";
    EXPECT_FALSE(ready(second));

    clock->advance(100ms);
    readsTurn.turn.reachedDevice();
    readsTurn.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(second); }));
    served = second.get();
    EXPECT_EQ(served.outcome, Outcome::granted) << "a request waiting goes between two of the read's exchanges";

    // Its 9 exchanges left are spread over the 2.25 s from its last to its aim: the next is due at 0.7 s.
    third = requestAside();
    clock->advance(200ms);
    served.turn.reachedDevice();
    served.turn = {};
    nextTurn = std::async(std::launch::async, [&] { return line->readTurn(read, 9); });
    ASSERT_TRUE(eventually([&] { return ready(nextTurn); }, 5s))
        << "the next turn is the read's, and it is due: it is kept for it";
    auto next = nextTurn.get();
    EXPECT_EQ(next.outcome, Outcome::granted);
    EXPECT_FALSE(ready(third));
    clock->advance(100ms);
    next.turn.reachedDevice();
    next.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(third); }));
    EXPECT_EQ(third.get().outcome, Outcome::granted) << "and again a request between two of its exchanges";
}

// A read with plenty of time spreads its exchanges over it: one that is due goes ahead of the requests
// waiting only when each of them still has its turn in time after it.
TEST_F(LineOnADrivenClock, DueReadExchangeGoesFirstOnlyWhenNoRequestWouldBeLate) {
    learnPace(100ms); // one turn at a time
    auto running = line->request();
    ASSERT_EQ(running.outcome, Outcome::granted);
    // 10 exchanges spread over the 9 s it plans with: one due every 0.9 s.
    auto read = line->beginRead(clock->now() + 10s, 10);
    auto readTurn = std::async(std::launch::async, [&] { return line->readTurn(read, 10); });
    ASSERT_TRUE(eventually([&] { return line->readsWaiting() == 1; }));
    auto late = requestAside(); // its second ends at 1 s

    clock->advance(950ms); // the read's exchange is due; the request would be late behind it
    running.turn.reachedDevice();
    running.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(late); }));
    auto served = late.get();
    ASSERT_EQ(served.outcome, Outcome::granted) << "the due read gave way to a request that would be late";
    EXPECT_FALSE(ready(readTurn));

    auto early = requestAside(); // its second ends at 1.95 s
    clock->advance(100ms);
    served.turn.reachedDevice();
    served.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(readTurn); }));
    auto readsTurn = readTurn.get();
    EXPECT_EQ(readsTurn.outcome, Outcome::granted) << "the due read goes ahead of a request with time to spare";
    EXPECT_FALSE(ready(early));
    clock->advance(100ms);
    readsTurn.turn.reachedDevice();
    readsTurn.turn = {};
    ASSERT_TRUE(eventually([&] { return ready(early); }));
    EXPECT_EQ(early.get().outcome, Outcome::granted);
}

// A read that could not end by its deadline even alone takes no turn: what it read would be thrown away.
// A pace no turn has shown for a while may be old: then the read tries, and its exchanges find out.
TEST_F(LineOnADrivenClock, ReadThatCannotEndInTimeTakesNoTurn) {
    learnPace(900ms);
    struct Case {
        size_t exchanges;
        DeviceLine::Duration limit;
        Outcome expected;
    };
    for (const Case c : {Case{79, 5s, Outcome::tooLate}, Case{6, 5s, Outcome::tooLate},
                         Case{5, 5s, Outcome::granted}, Case{79, 80s, Outcome::granted}}) {
        SCOPED_TRACE(std::to_string(c.exchanges) + " exchanges");
        auto read = line->beginRead(clock->now() + c.limit, c.exchanges);
        auto turn = line->readTurn(read, c.exchanges);
        EXPECT_EQ(turn.outcome, c.expected);
        EXPECT_EQ(line->turnsRunning(), c.expected == Outcome::granted ? 1u : 0u);
    }
    clock->advance(bounds.paceAge);
    auto again = line->beginRead(clock->now() + 5s, 79);
    // An old pace is tried again; a few exchanges, not one, show it still too slow.
    for (size_t left = 79; left > 76; --left) {
        auto turn = line->readTurn(again, left);
        ASSERT_EQ(turn.outcome, Outcome::granted) << left;
        clock->advance(900ms);
        turn.turn.reachedDevice();
    }
    EXPECT_EQ(line->readTurn(again, 76).outcome, Outcome::tooLate);
}

// Admission counts the turns a read will take before a newcomer's wait is over, so that a request let in
// still has its turn in time; a read that has gone ahead takes one turn before each request waiting and
// one before the newcomer, never more, so that a lone request is always let in.
TEST_F(LineOnADrivenClock, AdmissionCountsTheTurnsAReadNeeds) {
    learnPace(200ms); // one turn at a time
    auto running = line->request();
    ASSERT_EQ(running.outcome, Outcome::granted);
    // A read that must go ahead now: 6 exchanges of 200 ms by 1.6 s.
    auto read = line->beginRead(clock->now() + 1600ms, 6);
    std::vector<std::future<DeviceLine::Result>> waiting;
    // Ahead of the n-th newcomer: the running turn, n-1 requests and n turns of the read.
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(requestAside());
        EXPECT_FALSE(ready(waiting.back())) << "newcomer " << i << " was not let in";
    }
    EXPECT_EQ(line->request().outcome, Outcome::busy) << "the third would wait 1.2 s";
    read = {};
    waiting.push_back(requestAside());
    EXPECT_FALSE(ready(waiting.back())) << "the read is over: the newcomer fits again";
    line->close();
    for (auto& result : waiting)
        EXPECT_EQ(result.get().outcome, Outcome::closed);
}

// Waiters leave at once when the device goes, whether the line is closed or a waiter finds the device gone;
// so do newcomers.
TEST_F(LineOnADrivenClock, DeviceGoneEndsEveryWaitAtOnce) {
    for (const bool byProbe : {false, true}) {
        SCOPED_TRACE(byProbe ? "a waiter finds it gone" : "closed");
        line = DeviceLine::make(bounds, clock);
        learnPace(150ms); // one turn at a time
        std::atomic<bool> gone{false};
        DeviceLine::Caller caller;
        caller.deviceGone = [&] { return gone.load(); };
        auto running = line->request(caller);
        ASSERT_EQ(running.outcome, Outcome::granted);
        std::vector<std::future<DeviceLine::Result>> waiting;
        for (int i = 0; i < 3; ++i)
            waiting.push_back(requestAside(caller));
        auto read = line->beginRead(clock->now() + 5s, 3);
        auto readTurn = std::async(std::launch::async, [&] { return line->readTurn(read, 3, caller); });
        ASSERT_TRUE(eventually([&] { return line->readsWaiting() == 1; }));
        if (byProbe)
            gone = true;
        else
            line->close();
        // The clock stands still: nothing but the device's going ends these waits.
        for (auto& w : waiting)
            EXPECT_EQ(w.get().outcome, Outcome::closed);
        EXPECT_EQ(readTurn.get().outcome, Outcome::closed);
        EXPECT_EQ(line->request().outcome, Outcome::closed);
        EXPECT_EQ(line->requestsWaiting(), 0u);
        EXPECT_EQ(line->readsWaiting(), 0u);
    }
}

// However a wait ends, also by a throw from the caller's own functions, it leaves no place in the line and
// no turn taken for good: the next request has its turn at once.
TEST_F(LineOnADrivenClock, AThrowLeavesNoPlaceAndNoTurnBehind) {
    learnPace(150ms);
    struct Case {
        const char* name;
        bool waits;         // the request must wait (a turn runs ahead of it)
        bool throwJoined;   // joined throws
        bool throwGivenUp;  // givenUp throws while it waits
    };
    for (const Case c : {Case{"joined throws, turn at once", false, true, false},
                         Case{"joined throws, waiting", true, true, false},
                         Case{"givenUp throws, waiting", true, false, true}}) {
        SCOPED_TRACE(c.name);
        DeviceLine::Result ahead;
        if (c.waits) {
            ahead = line->request();
            ASSERT_EQ(ahead.outcome, Outcome::granted);
        }
        std::atomic<int> asked{0};
        DeviceLine::Caller caller;
        caller.joined = [&] {
            if (c.throwJoined) throw std::runtime_error("joined");
        };
        caller.givenUp = [&] {
            // The first look is before it joins; the next ones are while it waits.
            if (c.throwGivenUp && ++asked > 1) throw std::runtime_error("givenUp");
            return false;
        };
        EXPECT_THROW(line->request(caller), std::runtime_error);
        EXPECT_EQ(line->requestsWaiting(), 0u);
        EXPECT_EQ(line->turnsRunning(), c.waits ? 1u : 0u);
        ahead = {};
        EXPECT_EQ(line->turnsRunning(), 0u);
        auto next = line->request();
        EXPECT_EQ(next.outcome, Outcome::granted);
    }
    // A turn handed over as its waiter's caller gives up goes on to the next in line.
    auto running = line->request();
    std::atomic<bool> givenUp{false};
    DeviceLine::Caller leaving;
    leaving.givenUp = [&] { return givenUp.load(); };
    auto first = requestAside(leaving);
    auto second = requestAside();
    givenUp = true;
    clock->advance(150ms);
    running.turn = {};
    EXPECT_EQ(first.get().outcome, Outcome::givenUp);
    EXPECT_EQ(second.get().outcome, Outcome::granted);
}

} // namespace
