#include "software-common/Logging/RateLimitedLog.h"

#include <system_error>
#include <utility>

namespace Corvanta::Logging {

RateLimitedLog::RateLimitedLog(CountLine countLine, std::chrono::milliseconds window)
    : _countLine(std::move(countLine)), _window(window) {
    try {
        _thread = std::thread([this] { tellCounted(); });
    } catch (const std::system_error&) {
    }
}

RateLimitedLog::~RateLimitedLog() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
    std::lock_guard lock(_mutex);
    if (_counted > 0) _countLine(_counted);
    _counted = 0;
}

void RateLimitedLog::event(const EventLine& line) {
    std::lock_guard lock(_mutex);
    if (!_lastLine || std::chrono::steady_clock::now() - *_lastLine >= _window) {
        line(_counted);
        _counted = 0;
        // Once written: a slow sink does not bring the next line closer.
        _lastLine = std::chrono::steady_clock::now();
        return;
    }
    if (++_counted == 1) _wake.notify_all();
}

void RateLimitedLog::tellCounted() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        if (_counted == 0) {
            _wake.wait(lock);
            continue;
        }
        // Something was counted, so a line has been written: the count is due a window after it.
        const auto due = *_lastLine + _window;
        if (std::chrono::steady_clock::now() < due) {
            _wake.wait_until(lock, due);
            continue; // a line may have been written meanwhile: due moves
        }
        _countLine(_counted);
        _counted = 0;
        _lastLine = std::chrono::steady_clock::now();
    }
}

} // namespace Corvanta::Logging
