#pragma once
// One device's waiting line: who may send the device an exchange now. The device gets one exchange at a
// time (two while it answers quickly: the second waits at the device's broker a few milliseconds at most),
// and everyone else waits here for a turn, never at the device, so that once an exchange reaches the
// device it has the whole of its answer time there.
//
// Two kinds of waiter share the turns, each by its deadline. A request must have its turn within the wait
// (its deadline is its arrival plus the wait); it is let in only while the turns ahead of it, at the
// device's recent pace, end within that wait, and leaves as busy when it runs out. A hub-state read is a
// run of exchanges that must all end by its cycle's limit, spread over that time: its next exchange is
// due when its time, shared evenly among the exchanges it has left, says so. A due exchange goes ahead of
// the waiting requests when none of them would be late for it, or once the read's remaining exchanges
// would no longer fit after them (least slack first); even then never two of its exchanges in a row while
// requests wait, so that a request waits behind one of them at most. Otherwise it gives way. The turns a
// read must have before a newcomer's deadline count in the newcomer's admission. A read that could not end
// by its deadline even alone takes no turn: its result would be thrown away.
//
// The time comes from a TimeSource, so that tests drive the line's decisions without a device.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

class DeviceLine : public std::enable_shared_from_this<DeviceLine> {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;

    // Where the line takes the time from, and how it sleeps until a time.
    class TimeSource {
    public:
        virtual ~TimeSource() = default;
        virtual TimePoint now() const = 0;
        // Sleeps on wake (lock held, released while asleep) until woken or until `until`; may return early.
        virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                               TimePoint until) const = 0;
    };
    // The steady clock.
    static std::shared_ptr<const TimeSource> steadyClock();

    struct Bounds {
        Duration wait = std::chrono::milliseconds(1000); // the longest a request waits for its turn
        size_t waiting = 96;                              // hard cap on the requests waiting
        size_t quickTurns = 2;                            // turns at once on a device that answers quickly
        Duration quick = std::chrono::milliseconds(100);  // turns shorter than this: the device is quick
        // Whether a read can end in time is judged by the turns that ended within this long: a device
        // nobody used for a while may have changed pace, and a read then finds out.
        Duration paceAge = std::chrono::milliseconds(5000);
    };

private:
    struct ReadRecord {
        TimePoint deadline;
        size_t left = 0;      // its exchanges left, as far as it knows
        TimePoint aim;        // it plans to end by then, some way before its deadline
        TimePoint lastBegan;  // its last exchange began (or the read did)
        bool waiting = false; // for a turn now
        bool inTurn = false;  // an exchange of it runs
        bool pressed = false; // it has gone ahead of the requests: it goes on doing so until it ends
    };
    struct TurnRecord {
        TimePoint began;
        bool counted = true;           // its length tells the device's pace
        ReadRecord* read = nullptr;    // the read whose exchange it is
    };

public:
    enum class Outcome {
        granted,
        busy,    // a request: the turns ahead could not all end within its wait, or the wait ran out
        closed,  // the device is gone
        givenUp, // the caller gave the exchange up
        tooLate  // a read: its remaining exchanges cannot end by its deadline at the device's pace
    };

    // A turn on the device: held while the exchange runs, given back when it goes. Its length tells the
    // device's pace when the exchange reached the device (reachedDevice) and the turn counts.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();
        explicit operator bool() const { return _line != nullptr; }
        // The exchange was sent: the turn's length is the device's.
        void reachedDevice() { _reached = true; }
        // What ran before says nothing of the device (a new client connected): the turn begins now, and
        // its length does not count (the client's first exchange may still be settling).
        void beginAgainUncounted();
        // Nothing was sent after all.
        void nothingSent();

    private:
        friend class DeviceLine;
        Turn(std::shared_ptr<DeviceLine> line, std::list<TurnRecord>::iterator record)
            : _line(std::move(line)), _record(record) {}
        std::shared_ptr<DeviceLine> _line;
        std::list<TurnRecord>::iterator _record;
        bool _reached = false;
    };

    struct Result {
        Outcome outcome = Outcome::closed;
        Turn turn; // when granted
    };

    // A hub-state read's place at the device while it lasts: its deadline and the exchanges it has left,
    // which the line plans with.
    class Read {
    public:
        Read() = default;
        Read(Read&& other) noexcept;
        Read& operator=(Read&& other) noexcept;
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;
        ~Read();
        explicit operator bool() const { return _line != nullptr; }

    private:
        friend class DeviceLine;
        Read(std::shared_ptr<DeviceLine> line, std::list<ReadRecord>::iterator record)
            : _line(std::move(line)), _record(record) {}
        std::shared_ptr<DeviceLine> _line;
        std::list<ReadRecord>::iterator _record;
    };

    // How a waiter is told to leave: givenUp, its caller left; deviceGone, the device went away (the line
    // closes for everyone). Both are asked without the line's lock, when it joins and now and then while
    // it waits. `joined` is called once it is in the line, or has its turn at once, before it waits:
    // never for a request refused at once.
    struct Caller {
        std::function<bool()> givenUp;
        std::function<bool()> deviceGone;
        std::function<void()> joined;
    };

    static std::shared_ptr<DeviceLine> make(Bounds bounds, std::shared_ptr<const TimeSource> time = steadyClock());
    DeviceLine(const DeviceLine&) = delete;
    DeviceLine& operator=(const DeviceLine&) = delete;

    // A request's turn: at once, or after waiting at most the wait.
    Result request(const Caller& caller = {});
    // A read that must end by `deadline`, with about `exchanges` exchanges.
    Read beginRead(TimePoint deadline, size_t exchanges);
    // A turn for the read's next exchange; `left` counts it and those after it as far as the read knows.
    Result readTurn(Read& read, size_t left, const Caller& caller = {});
    // Whether the read, with `left` exchanges, could still end by its deadline alone at the device's pace.
    bool readFits(const Read& read, size_t left) const;

    // The device went away: no more turns, and every waiter leaves at once as closed.
    void close();
    bool closed() const;

    // What the line knows now (for logs and tests).
    std::optional<Duration> pace() const;
    size_t requestsWaiting() const;
    size_t readsWaiting() const;
    size_t turnsRunning() const;

private:
    struct Waiter;
    using Waiters = std::list<Waiter*>;
    class Place;

    DeviceLine(Bounds bounds, std::shared_ptr<const TimeSource> time);

    // The caller's own reasons not to join: it gave up, or the device is gone (the line closes).
    std::optional<Outcome> _leavesBeforeJoining(const Caller& caller);
    // Tells the caller it has joined, then waits in its place until its turn comes or it must leave.
    Result _waitInPlace(std::unique_lock<std::mutex>& lock, Waiter& waiter, Place& place, const Caller& caller);
    Result _await(std::unique_lock<std::mutex>& lock, Waiter& waiter, const Caller& caller);
    void _endTurn(std::list<TurnRecord>::iterator record, bool reached);
    void _grantTurns(TimePoint now);
    void _grant(Waiters::iterator which);
    size_t _turnsAtOnce(TimePoint now) const;
    // The lower median of the last few turns, so that a turn held up once (a busy moment of the computer)
    // does not count. Judging a read: of the last three that ended since `since` (a pace that changes is
    // seen after two turns), and none unless there are three.
    std::optional<Duration> _recentLength() const;
    std::optional<Duration> _latestLength(TimePoint since) const;
    // The pace at which the line plans: the recent turn length, or a running turn's length so far when
    // that is longer and a good part of the wait (the device has just fallen silent). Empty before the
    // first turn was timed.
    std::optional<Duration> _pace(TimePoint now) const;
    // When a read's next exchange is due: the time to its aim shared evenly among the exchanges it has left,
    // so that its turns are spread over the cycle instead of crowding at its end.
    TimePoint _due(const ReadRecord& read) const;
    // The latest a read may begin its next exchange and still end by its deadline behind one turn with a
    // request's turn between two of its own, with half its exchanges' time again to spare: the pace under
    // load moves, and a read found too slow on its way is thrown away whole.
    TimePoint _latestStart(const ReadRecord& read, Duration pace) const;
    // Whether every request waiting would still have its turn in time after one more turn ahead of it.
    bool _requestsCanWaitOneTurn(TimePoint now, std::optional<Duration> pace) const;
    // It would not end in time unless its exchanges follow one another: between two, its turn is kept.
    bool _tight(const ReadRecord& read, TimePoint now, std::optional<Duration> pace) const;
    // Its exchanges left, one after the other at the pace, end by its deadline.
    bool _couldEndAlone(const ReadRecord& read, TimePoint now, Duration pace) const;
    bool _fits(const ReadRecord& read, size_t left, TimePoint now) const;
    // How long a newcomer would wait for its turn.
    Duration _expectedWait(TimePoint now) const;

    const Bounds _bounds;
    const std::shared_ptr<const TimeSource> _time;
    mutable std::mutex _mutex;
    std::list<TurnRecord> _turns;
    std::list<ReadRecord> _reads;
    Waiters _waiters; // arrival order
    size_t _requestsWaiting = 0;
    struct Length {
        Duration length;
        TimePoint ended;
    };
    std::array<Length, 8> _lengths{};
    size_t _lengthCount = 0;
    Duration _lastLength{0};
    bool _readWentLast = false; // the last turn given went to a read's exchange
    bool _closed = false;
};
