#include "HelixManager/PoolReaper.h"

#include "HelixManager/HelixPool.h"

#include <algorithm>
#include <system_error>

namespace {
// A retired pool that a request still holds is looked at again this often: requests end within seconds.
constexpr std::chrono::milliseconds kHeldPoolRecheck{50};
} // namespace

void closeSideBySide(std::vector<std::shared_ptr<void>> links) {
    if (links.size() > 1) {
        std::vector<std::thread> closers;
        try {
            closers.reserve(links.size());
            for (auto& link : links)
                closers.emplace_back([closing = std::move(link)]() mutable { closing.reset(); });
        } catch (const std::exception&) {
            // No thread could be made: the ones left close here, in turn (a link whose thread was not
            // made closed with the function object that held it).
        }
        for (auto& closer : closers)
            closer.join();
    }
    links.clear();
}

PoolReaper::PoolReaper(std::function<void()> sweep, std::chrono::milliseconds sweepPeriod,
                       AwaitedClosed awaitedClosed)
    : _sweep(std::move(sweep)), _sweepPeriod(sweepPeriod), _awaitedClosed(std::move(awaitedClosed)) {}

PoolReaper::~PoolReaper() {
    stop();
    std::vector<std::shared_ptr<_HelixPool>> held;
    {
        std::lock_guard lock(_mutex);
        held.swap(_retired);
    }
}

void PoolReaper::start() {
    std::lock_guard lock(_mutex);
    if (_thread.joinable()) return;
    _running = true;
    _thread = std::thread([this] { run(); });
}

void PoolReaper::stop() {
    {
        std::lock_guard lock(_mutex);
        _running = false;
    }
    _changed.notify_all();
    if (_thread.joinable()) _thread.join();
    closeUnheld();
}

void PoolReaper::retire(std::shared_ptr<_HelixPool> pool) {
    if (!pool) return;
    bool running = false;
    {
        std::lock_guard lock(_mutex);
        _retired.push_back(std::move(pool));
        running = _running;
    }
    // Without the thread (the manager is not started) the caller closes what nobody holds.
    if (running)
        _changed.notify_all();
    else
        closeUnheld();
}

bool PoolReaper::retiring(uint32_t serialNumber) {
    bool running = false;
    {
        std::lock_guard lock(_mutex);
        running = _running;
    }
    if (!running) closeUnheld();
    std::lock_guard lock(_mutex);
    if (!retiringLocked(serialNumber)) return false;
    if (std::count(_awaited.begin(), _awaited.end(), serialNumber) == 0) _awaited.push_back(serialNumber);
    return true;
}

bool PoolReaper::retiringLocked(uint32_t serialNumber) const {
    return std::count(_closing.begin(), _closing.end(), serialNumber) > 0 ||
           std::any_of(_retired.begin(), _retired.end(),
                       [&](const auto& pool) { return pool->spec.serialNumber == serialNumber; });
}

void PoolReaper::closeUnheld() {
    // Nobody can take a new hold on a retired pool (the manager no longer lists it), so a pool that only
    // this list holds stays that way. Its serial number counts as retiring until it has closed.
    std::vector<std::shared_ptr<void>> unheld;
    std::vector<uint32_t> serials;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _retired.begin(); it != _retired.end();) {
            if (it->use_count() == 1) {
                serials.push_back((*it)->spec.serialNumber);
                unheld.push_back(std::move(*it));
                it = _retired.erase(it);
            } else {
                ++it;
            }
        }
        _closing.insert(_closing.end(), serials.begin(), serials.end());
    }
    if (unheld.empty()) return;
    closeSideBySide(std::move(unheld));
    std::vector<uint32_t> ready; // devices that waited for these pools, and may join now
    {
        std::lock_guard lock(_mutex);
        for (const uint32_t serial : serials)
            _closing.erase(std::find(_closing.begin(), _closing.end(), serial));
        for (auto it = _awaited.begin(); it != _awaited.end();) {
            if (retiringLocked(*it)) {
                ++it;
            } else {
                ready.push_back(*it);
                it = _awaited.erase(it);
            }
        }
    }
    if (!ready.empty() && _awaitedClosed) _awaitedClosed(ready);
}

void PoolReaper::run() {
    auto nextSweep = std::chrono::steady_clock::now() + _sweepPeriod;
    std::unique_lock lock(_mutex);
    while (_running) {
        const auto now = std::chrono::steady_clock::now();
        const auto until = _retired.empty() ? nextSweep : std::min(nextSweep, now + kHeldPoolRecheck);
        _changed.wait_until(lock, until);
        if (!_running) break;
        lock.unlock();
        closeUnheld();
        if (std::chrono::steady_clock::now() >= nextSweep) {
            if (_sweep) _sweep();
            nextSweep = std::chrono::steady_clock::now() + _sweepPeriod;
        }
        lock.lock();
    }
}
