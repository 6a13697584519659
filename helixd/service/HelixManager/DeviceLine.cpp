#include "HelixManager/DeviceLine.h"

#include <algorithm>

namespace {

// A waiter looks this often whether its caller has given it up or the device has gone (neither has a
// wake-up of its own).
constexpr std::chrono::milliseconds kLeaveCheck{50};
// A read is judged too slow for its deadline by this many recent turns at least.
constexpr size_t kFewestToJudgeARead = 3;

class SteadyClock final : public DeviceLine::TimeSource {
public:
    DeviceLine::TimePoint now() const override { return DeviceLine::Clock::now(); }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   DeviceLine::TimePoint until) const override {
        wake.wait_until(lock, until);
    }
};

// Releases the lock for a call out (a caller's predicate may take locks of its own), and takes it again
// however the call ends.
class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : _lock(lock) { _lock.unlock(); }
    ~Unlocked() { _lock.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& _lock;
};

} // namespace

struct DeviceLine::Waiter {
    ReadRecord* read = nullptr; // a read's exchange, else a request
    TimePoint deadline;         // a request's: arrival plus the wait
    bool granted = false;
    std::list<TurnRecord>::iterator turn; // once granted
    std::condition_variable wake;
};

// A waiter's place in the line, under the line's lock. However the wait ends (a throw included), a waiter
// still in the line leaves it, and a turn granted but never handed out is given back.
class DeviceLine::Place {
public:
    Place(DeviceLine& line, Waiter& waiter) : _line(line), _waiter(waiter) {
        _line._waiters.push_back(&waiter);
        _it = std::prev(_line._waiters.end());
        if (waiter.read)
            waiter.read->waiting = true;
        else
            ++_line._requestsWaiting;
    }
    ~Place() {
        if (!_waiter.granted) {
            _line._waiters.erase(_it);
            if (_waiter.read)
                _waiter.read->waiting = false;
            else
                --_line._requestsWaiting;
        } else if (!_taken) {
            if (_waiter.turn->read) _waiter.turn->read->inTurn = false;
            _line._turns.erase(_waiter.turn);
        } else {
            return;
        }
        _line._grantTurns(_line._time->now());
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    Turn take() {
        Turn turn(_line.shared_from_this(), _waiter.turn);
        _taken = true;
        return turn;
    }

private:
    DeviceLine& _line;
    Waiter& _waiter;
    Waiters::iterator _it;
    bool _taken = false;
};

std::shared_ptr<const DeviceLine::TimeSource> DeviceLine::steadyClock() {
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

DeviceLine::DeviceLine(Bounds bounds, std::shared_ptr<const TimeSource> time)
    : _bounds(bounds), _time(std::move(time)) {}

std::shared_ptr<DeviceLine> DeviceLine::make(Bounds bounds, std::shared_ptr<const TimeSource> time) {
    return std::shared_ptr<DeviceLine>(new DeviceLine(bounds, std::move(time)));
}

// ---- turns ----

DeviceLine::Turn::Turn(Turn&& other) noexcept
    : _line(std::move(other._line)), _record(other._record), _reached(other._reached) {}

DeviceLine::Turn& DeviceLine::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        Turn gone(std::move(*this));
        _line = std::move(other._line);
        _record = other._record;
        _reached = other._reached;
    }
    return *this;
}

DeviceLine::Turn::~Turn() {
    if (_line) _line->_endTurn(_record, _reached);
}

void DeviceLine::Turn::beginAgainUncounted() {
    if (!_line) return;
    std::lock_guard lock(_line->_mutex);
    const auto now = _line->_time->now();
    _record->began = now;
    _record->counted = false;
    // No longer a long-running turn: a second one may be free now.
    _line->_grantTurns(now);
}

void DeviceLine::Turn::nothingSent() {
    if (!_line) return;
    std::lock_guard lock(_line->_mutex);
    _record->counted = false;
    _reached = false;
}

void DeviceLine::_endTurn(std::list<TurnRecord>::iterator record, bool reached) {
    std::lock_guard lock(_mutex);
    const auto now = _time->now();
    // A turn that does not count (a new client's first) still says more than nothing before the first
    // that does.
    if (reached && (record->counted || _lengthCount == 0)) {
        _lastLength = now - record->began;
        _lengths[_lengthCount++ % _lengths.size()] = {_lastLength, now};
    }
    if (ReadRecord* read = record->read) {
        read->inTurn = false;
        if (read->left > 0) --read->left;
    }
    _turns.erase(record);
    _grantTurns(now);
}

// ---- reads ----

DeviceLine::Read::Read(Read&& other) noexcept : _line(std::move(other._line)), _record(other._record) {}

DeviceLine::Read& DeviceLine::Read::operator=(Read&& other) noexcept {
    if (this != &other) {
        Read gone(std::move(*this));
        _line = std::move(other._line);
        _record = other._record;
    }
    return *this;
}

DeviceLine::Read::~Read() {
    if (!_line) return;
    std::lock_guard lock(_line->_mutex);
    for (TurnRecord& turn : _line->_turns)
        if (turn.read == &*_record) turn.read = nullptr;
    _line->_reads.erase(_record);
    // A turn kept free for it goes to the line.
    _line->_grantTurns(_line->_time->now());
}

DeviceLine::Read DeviceLine::beginRead(TimePoint deadline, size_t exchanges) {
    std::lock_guard lock(_mutex);
    const auto now = _time->now();
    ReadRecord read;
    read.deadline = deadline;
    read.left = exchanges;
    // A tenth of its time to spare, for a pace that changes while it reads.
    read.aim = deadline > now ? now + (deadline - now) * 9 / 10 : deadline;
    read.lastBegan = now;
    _reads.push_back(read);
    return Read(shared_from_this(), std::prev(_reads.end()));
}

bool DeviceLine::readFits(const Read& read, size_t left) const {
    std::lock_guard lock(_mutex);
    return !read._line || _fits(*read._record, left, _time->now());
}

// ---- waiting ----

std::optional<DeviceLine::Outcome> DeviceLine::_leavesBeforeJoining(const Caller& caller) {
    if (caller.givenUp && caller.givenUp()) return Outcome::givenUp;
    if (caller.deviceGone && caller.deviceGone()) {
        close();
        return Outcome::closed;
    }
    return std::nullopt;
}

DeviceLine::Result DeviceLine::_waitInPlace(std::unique_lock<std::mutex>& lock, Waiter& waiter, Place& place,
                                            const Caller& caller) {
    if (caller.joined) {
        Unlocked unlocked(lock);
        caller.joined();
    }
    Result result = _await(lock, waiter, caller);
    if (result.outcome == Outcome::granted) result.turn = place.take();
    return result;
}

DeviceLine::Result DeviceLine::request(const Caller& caller) {
    if (const auto leaves = _leavesBeforeJoining(caller)) return {*leaves, {}};
    std::unique_lock lock(_mutex);
    if (_closed) return {Outcome::closed, {}};
    const auto now = _time->now();
    // The wait of the turns ahead, without this one.
    const Duration expected = _expectedWait(now);
    const size_t ahead = _requestsWaiting;
    Waiter waiter;
    waiter.deadline = now + _bounds.wait;
    Place place(*this, waiter);
    _grantTurns(now);
    // Refused at once what could not have its turn within the wait: the turns ahead of it take longer.
    if (!waiter.granted && (ahead >= _bounds.waiting || expected > _bounds.wait)) return {Outcome::busy, {}};
    return _waitInPlace(lock, waiter, place, caller);
}

DeviceLine::Result DeviceLine::readTurn(Read& read, size_t left, const Caller& caller) {
    if (!read._line) return {Outcome::closed, {}};
    if (const auto leaves = _leavesBeforeJoining(caller)) return {*leaves, {}};
    std::unique_lock lock(_mutex);
    if (_closed) return {Outcome::closed, {}};
    ReadRecord& record = *read._record;
    // A read that cannot end in time takes no turn: what it read would be thrown away.
    if (!_fits(record, left, _time->now())) {
        record.left = 0;
        return {Outcome::tooLate, {}};
    }
    record.left = std::max<size_t>(left, 1);
    Waiter waiter;
    waiter.read = &record;
    waiter.deadline = record.deadline;
    Place place(*this, waiter);
    _grantTurns(_time->now());
    Result result = _waitInPlace(lock, waiter, place, caller);
    if (result.outcome != Outcome::granted) record.left = 0; // the read ends: no turn is kept for it
    return result;
}

DeviceLine::Result DeviceLine::_await(std::unique_lock<std::mutex>& lock, Waiter& waiter, const Caller& caller) {
    for (;;) {
        if (_closed) return {Outcome::closed, {}};
        const auto now = _time->now();
        if (!waiter.granted) {
            if (!waiter.read && now >= waiter.deadline) return {Outcome::busy, {}};
            if (waiter.read && !_fits(*waiter.read, waiter.read->left, now)) return {Outcome::tooLate, {}};
        }
        bool givenUp = false, gone = false;
        {
            Unlocked unlocked(lock);
            givenUp = caller.givenUp && caller.givenUp();
            gone = !givenUp && caller.deviceGone && caller.deviceGone();
        }
        if (gone) {
            _closed = true;
            for (Waiter* other : _waiters)
                other->wake.notify_one();
            return {Outcome::closed, {}};
        }
        // Handed over while it was given up: the turn goes on at once.
        if (givenUp) return {Outcome::givenUp, {}};
        if (waiter.granted) return {Outcome::granted, {}};
        auto until = now + kLeaveCheck;
        if (!waiter.read) until = std::min(until, waiter.deadline);
        _time->waitUntil(waiter.wake, lock, until);
    }
}

void DeviceLine::_grant(Waiters::iterator which) {
    Waiter* waiter = *which;
    _waiters.erase(which);
    if (waiter->read) {
        waiter->read->waiting = false;
        waiter->read->inTurn = true;
        waiter->read->lastBegan = _time->now();
    } else {
        --_requestsWaiting;
    }
    _readWentLast = waiter->read != nullptr;
    waiter->turn = _turns.insert(_turns.end(), TurnRecord{_time->now(), true, waiter->read});
    waiter->granted = true;
    // Only the one granted wakes: the line may be long.
    waiter->wake.notify_one();
}

void DeviceLine::_grantTurns(TimePoint now) {
    const auto pace = _pace(now);
    size_t keptFree = 0;
    while (!_closed && !_waiters.empty() && _turns.size() + keptFree < _turnsAtOnce(now)) {
        // A read that has gone ahead of the requests never takes two turns in a row while requests wait:
        // a request waits behind one of its exchanges at most, and the read, planned with that, still ends
        // in time.
        const bool requestsFirst = _readWentLast && _requestsWaiting > 0;
        // A read's exchange is due when its time, shared evenly among the exchanges it has left, says so: a
        // read spreads its exchanges over its time. A due exchange of a read that would not end in time
        // otherwise goes ahead of the requests, the one with the least room first; between two of its
        // exchanges, its turn is kept (it asks for the next one at once).
        auto tight = _waiters.end(), due = _waiters.end();
        for (auto it = _waiters.begin(); it != _waiters.end(); ++it) {
            const ReadRecord* read = (*it)->read;
            if (!read || read->left == 0 || now < _due(*read)) continue;
            if (_tight(*read, now, pace)) {
                if (tight == _waiters.end() || _latestStart(*read, *pace) < _latestStart(*(*tight)->read, *pace))
                    tight = it;
            } else if (due == _waiters.end() || _due(*read) < _due(*(*due)->read)) {
                due = it;
            }
        }
        if (tight != _waiters.end() && !requestsFirst) {
            (*tight)->read->pressed = true;
            _grant(tight);
            continue;
        }
        const size_t between = static_cast<size_t>(std::count_if(_reads.begin(), _reads.end(), [&](const ReadRecord& r) {
            return !r.waiting && !r.inTurn && r.left > 0 && now >= _due(r) && _tight(r, now, pace);
        }));
        if (between > keptFree && !requestsFirst) {
            ++keptFree;
            continue;
        }
        // A read whose exchange is due, its time shared evenly among them, goes ahead of the requests when
        // each of them still has its turn in time after it.
        if (due != _waiters.end() && _requestsCanWaitOneTurn(now, pace)) {
            _grant(due);
            continue;
        }
        // Requests in arrival order (their deadlines are in that order too), then reads.
        auto next = std::find_if(_waiters.begin(), _waiters.end(), [](const Waiter* w) { return !w->read; });
        if (next == _waiters.end()) next = _waiters.begin();
        _grant(next);
    }
}

size_t DeviceLine::_turnsAtOnce(TimePoint now) const {
    // A second exchange waits at the device's broker behind the first, its answer time running: only
    // when the device has been quick lately, its last turn too, and no turn on it now has gone on longer.
    const auto length = _recentLength();
    if (!length || *length >= _bounds.quick || _lastLength >= _bounds.quick) return 1;
    for (const TurnRecord& running : _turns)
        if (now - running.began >= _bounds.quick) return 1;
    return std::max<size_t>(1, _bounds.quickTurns);
}

namespace {
template <size_t N> std::optional<DeviceLine::Duration> lowerMedian(std::array<DeviceLine::Duration, N> lengths, size_t count) {
    if (count == 0) return std::nullopt;
    const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
    std::nth_element(lengths.begin(), middle, lengths.begin() + static_cast<std::ptrdiff_t>(count));
    return *middle;
}
} // namespace

std::optional<DeviceLine::Duration> DeviceLine::_recentLength() const {
    std::array<Duration, 8> lengths{};
    const size_t count = std::min(_lengthCount, _lengths.size());
    for (size_t i = 0; i < count; ++i)
        lengths[i] = _lengths[i].length;
    return lowerMedian(lengths, count);
}

std::optional<DeviceLine::Duration> DeviceLine::_latestLength(TimePoint since) const {
    std::array<Duration, kFewestToJudgeARead> lengths{};
    size_t count = 0;
    for (size_t back = 1; back <= std::min(_lengthCount, _lengths.size()) && count < lengths.size(); ++back) {
        const Length& length = _lengths[(_lengthCount - back) % _lengths.size()];
        if (length.ended <= since) break;
        lengths[count++] = length.length;
    }
    if (count < lengths.size()) return std::nullopt;
    return lowerMedian(lengths, count);
}

std::optional<DeviceLine::Duration> DeviceLine::_pace(TimePoint now) const {
    std::optional<Duration> pace = _recentLength();
    for (const TurnRecord& running : _turns) {
        const Duration sofar = now - running.began;
        if (sofar >= _bounds.wait / 4) pace = std::max(pace.value_or(Duration::zero()), sofar);
    }
    return pace;
}

DeviceLine::TimePoint DeviceLine::_latestStart(const ReadRecord& read, Duration pace) const {
    // Its exchanges at the pace with a request's turn between two, one turn that may run ahead of it, and
    // half its exchanges again.
    const auto left = static_cast<Duration::rep>(read.left);
    return read.deadline - pace * (2 * left + 1) - pace * left / 2;
}

DeviceLine::TimePoint DeviceLine::_due(const ReadRecord& read) const {
    if (read.aim <= read.lastBegan || read.left == 0) return read.lastBegan;
    return read.lastBegan + (read.aim - read.lastBegan) / static_cast<Duration::rep>(read.left);
}

bool DeviceLine::_requestsCanWaitOneTurn(TimePoint now, std::optional<Duration> pace) const {
    if (!pace) return _requestsWaiting == 0;
    const auto atOnce = static_cast<Duration::rep>(_turnsAtOnce(now));
    Duration::rep ahead = 1; // the read's exchange
    for (const Waiter* waiter : _waiters) {
        if (waiter->read) continue;
        if (now + *pace * ahead / atOnce > waiter->deadline) return false;
        ++ahead;
    }
    return true;
}

bool DeviceLine::_tight(const ReadRecord& read, TimePoint now, std::optional<Duration> pace) const {
    // One that could not end in time however it went (it is about to be found too slow) takes no turn
    // from the requests.
    return pace && read.left > 0 && (read.pressed || now >= _latestStart(read, *pace)) &&
           _couldEndAlone(read, now, *pace);
}

bool DeviceLine::_couldEndAlone(const ReadRecord& read, TimePoint now, Duration pace) const {
    return now + pace * static_cast<Duration::rep>(read.left) <= read.deadline;
}

bool DeviceLine::_fits(const ReadRecord& read, size_t left, TimePoint now) const {
    // The recent pace only, not a running turn's, and of a few turns at least (one slow turn, a busy
    // moment of the computer or a new client's first exchange, does not drop a read); and only of turns
    // lately: a pace nobody has seen for a while is found out again.
    const auto pace = _latestLength(now - _bounds.paceAge);
    return !pace || now + *pace * static_cast<Duration::rep>(left) <= read.deadline;
}

DeviceLine::Duration DeviceLine::_expectedWait(TimePoint now) const {
    // Before the first turn was timed the pace is unknown: a turn counts as the whole wait, so that no
    // more wait than surely have their turn.
    const auto known = _pace(now);
    const Duration pace = _recentLength() ? *known : std::max(_bounds.wait, known.value_or(Duration::zero()));
    // Ahead of a newcomer: the requests waiting, and the exchanges reads must have before its deadline
    // to end by theirs.
    size_t ahead = _requestsWaiting;
    const TimePoint deadline = now + _bounds.wait;
    for (const ReadRecord& read : _reads) {
        if (read.left == 0) continue;
        // The exchanges it takes before then: once it goes ahead (or will have by then), at most one before
        // each request waiting and one before the newcomer. Those it would rather have, spread over its
        // time, give way when a request would be late.
        size_t due = 0;
        if (known) {
            const bool aheadByThen = read.pressed || _latestStart(read, pace) < deadline;
            if (aheadByThen && _couldEndAlone(read, now, pace)) due = _requestsWaiting + 1;
        } else if (read.waiting) {
            due = 1;
        }
        ahead += std::min(read.left, due);
    }
    Duration work = pace * static_cast<Duration::rep>(ahead);
    for (const TurnRecord& running : _turns)
        work += std::max(Duration::zero(), pace - (now - running.began));
    return work / static_cast<Duration::rep>(_turnsAtOnce(now));
}

// ---- the rest ----

void DeviceLine::close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    for (Waiter* waiter : _waiters)
        waiter->wake.notify_one();
}

bool DeviceLine::closed() const {
    std::lock_guard lock(_mutex);
    return _closed;
}

std::optional<DeviceLine::Duration> DeviceLine::pace() const {
    std::lock_guard lock(_mutex);
    return _pace(_time->now());
}

size_t DeviceLine::requestsWaiting() const {
    std::lock_guard lock(_mutex);
    return _requestsWaiting;
}

size_t DeviceLine::readsWaiting() const {
    std::lock_guard lock(_mutex);
    return _waiters.size() - _requestsWaiting;
}

size_t DeviceLine::turnsRunning() const {
    std::lock_guard lock(_mutex);
    return _turns.size();
}
