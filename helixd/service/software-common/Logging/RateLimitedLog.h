#pragma once
// A log line for an event that can come in floods (requests refused while a server or a device is full):
// at most one line per window, however many events. The first event of a window is logged in full, with
// the number of events left out since the last line; the events after it in the window are only counted,
// and once the window is over a line tells their number, so the end of a burst is never left untold.
//
//     RateLimitedLog refusals([](size_t more) { SPDLOG_LOGGER_WARN(logger, "{} more refused", more); });
//     refusals.event([&](size_t more) { SPDLOG_LOGGER_WARN(logger, "Refused {} ({} more)", what, more); });
//
// The line for the counted events is written by a thread of the log's own, made with the log: refusals
// come when resources run out, when a thread for that line might not be had.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Corvanta::Logging {

class RateLimitedLog {
public:
    // Writes the line for `more` events that were counted but not logged.
    using CountLine = std::function<void(size_t more)>;
    // Writes the line of an event logged in full; `more` events were left out since the last line.
    using EventLine = std::function<void(size_t more)>;

    // Starts the thread; without one (none could be made) the count goes with the next line in full.
    explicit RateLimitedLog(CountLine countLine, std::chrono::milliseconds window = std::chrono::seconds(1));
    // Tells the events still counted, and ends the thread.
    ~RateLimitedLog();
    RateLimitedLog(const RateLimitedLog&) = delete;
    RateLimitedLog& operator=(const RateLimitedLog&) = delete;

    // One event: logged through line when no line was written within the window, else counted. The lines
    // are written one at a time (line runs with the log's lock held: it must not use this log).
    void event(const EventLine& line);

private:
    void tellCounted();

    const CountLine _countLine;
    const std::chrono::milliseconds _window;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::optional<std::chrono::steady_clock::time_point> _lastLine;
    size_t _counted = 0;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace Corvanta::Logging
