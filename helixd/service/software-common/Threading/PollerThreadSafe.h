#pragma once
// Runs one function periodically on a thread of its own and caches its last result in `value`.
// Readers copy `value` without ever waiting for a poll in progress: the cached value has its own mutex,
// separate from the poller mutex that is held while the work runs.

#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Threading/GetterSetterThreadSafe.h"

#include <fmt/std.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// One logger per source file that instantiates the poller loop.
static std::shared_ptr<spdlog::logger> pollerLogger = Corvanta::Logging::createLogger("PollerThreadSafe");

// Keeps polling after any exception: the cached value stays at its last good result.
bool defaultExceptionHandler(const std::exception& exception);

// The shortest period the poller runs at. A period of 0 would make the loop spin without ever waiting.
inline constexpr std::chrono::milliseconds kMinimumPollingPeriod{1};

// The period a poller runs at: the requested one, or kMinimumPollingPeriod, with a warning to the
// poller's logger, when the requested one is shorter.
std::chrono::milliseconds effectivePollingPeriod(std::chrono::milliseconds requested, spdlog::logger& logger);

template <class T> class PollerThreadSafe {
public:
    using Work = std::function<T()>;
    // Returns true to stop polling.
    using ExceptionHandler = std::function<bool(const std::exception&)>;

    // Evaluates `work` once on the caller's thread before the thread starts, so `value` holds a result
    // from the start. An exception from that first call leaves the constructor and no thread is started.
    PollerThreadSafe(std::chrono::milliseconds period, Work work, ExceptionHandler exceptionHandler)
        : _work(std::move(work)), _exceptionHandler(std::move(exceptionHandler)), value(_work()),
          _running(true), _period(_effectivePeriod(period)), _thread(&PollerThreadSafe::_poller, this) {}

    PollerThreadSafe(const PollerThreadSafe&) = delete;
    PollerThreadSafe& operator=(const PollerThreadSafe&) = delete;

    // The flag is cleared before the mutex is taken, so a run in progress (which holds the mutex) is the
    // last one: the thread sees the flag as soon as that run ends, even when it gets the mutex back before
    // this thread does. Taking the mutex before notifying means the thread either sees the flag before
    // it waits or is already waiting when notified, so a stop waits at most for a run in progress, never
    // for a whole period.
    ~PollerThreadSafe() {
        _running = false;
        { std::lock_guard<std::mutex> lock(_mutex); }
        _condition.notify_all();
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    // Ends the polling without waiting: no run begins after this one, and a run in progress goes on
    // (its work may look at its own owner's stop flag to give up early) but its result is not published,
    // so `value` keeps the last result of a run that was not stopped. The destructor still joins.
    // A run in progress holds the mutex and sees the flag before it waits again; otherwise the thread
    // waits, and taking the mutex makes sure it is waiting when notified. When the mutex cannot be had at
    // once the notification may come before the wait: the thread then ends at its next deadline.
    void requestStop() {
        _running = false;
        if (_mutex.try_lock()) _mutex.unlock();
        _condition.notify_all();
    }

    std::thread::id get_id() const { return _thread.get_id(); }

    std::chrono::milliseconds period() const { return _period; }

private:
    static std::chrono::milliseconds _effectivePeriod(std::chrono::milliseconds requested) {
        return effectivePollingPeriod(requested, *pollerLogger);
    }

    void _poller() {
        std::unique_lock<std::mutex> lock(_mutex);
        auto next = std::chrono::steady_clock::now();
        while (_running) {
            next += _period;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) {
                // The last run overran its slot: start the schedule afresh instead of catching up.
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - next + _period);
                pollerLogger->debug(
                    "thread({}): Polling period is {} ms, but operation took {} ms to complete",
                    std::this_thread::get_id(), _period.count(), took.count());
                next = now + _period;
            }
            _condition.wait_until(lock, next, [this] { return !_running; });
            if (!_running) {
                break;
            }
            try {
                auto result = _work();
                // A stop that came during the run may have cut it short: what it gives is not published.
                if (_running) value.set(std::move(result));
            } catch (const std::exception& exception) {
                if (_exceptionHandler(exception)) {
                    _running = false;
                }
            } catch (...) {
                // Nothing but std::exception reaches the handler; anything else must not end the process.
                pollerLogger->error("thread({}): Polling operation threw an unknown exception",
                                    std::this_thread::get_id());
            }
        }
    }

    Work _work;
    ExceptionHandler _exceptionHandler;
    std::mutex _mutex;
    std::condition_variable _condition;

public:
    GetterSetterThreadSafe<T> value;

private:
    std::atomic<bool> _running;
    std::chrono::milliseconds _period;
    // Last, so the thread starts only after every other member exists.
    std::thread _thread;
};
