#include "HelixManager/HelixPool.h"

#include "HelixManager/PoolReaper.h"

#include "classes/Link.h"
#include "classes/oEtherConfig.h"
#include "link/oLink.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Utilities/CorvThrow.h"
#include "software-common/Utilities/OErrNames.h"

#include <algorithm>

using Corvanta::Helixwork::Module;
using Corvanta::Helixwork::oEtherConfig;

namespace {
std::shared_ptr<spdlog::logger> poolLogger = Corvanta::Logging::createLogger("HelixManager");
// Failed or broken clients kept for the next sweep to close; beyond these, one closes where it failed.
constexpr size_t kMostClosing = 8;
} // namespace

_HelixPool::_HelixPool(const linkSpec& deviceSpec, HelixPoolShare share)
    : server(std::make_unique<Module>(static_cast<uint8_t>(deviceSpec.module), true,
                                      static_cast<uint8_t>(deviceSpec.model))),
      spec(deviceSpec), connected(false), _share(share) {}

_HelixPool::~_HelixPool() {
    // Nobody else holds the pool any more, but the last claim gave its client back on another thread
    // (the reaper only saw the pool's use count drop): the lock orders this after what that claim wrote.
    // None is held while the links close. They close side by side (each waits up to about a second for
    // its reader), the server's too: a client whose broker goes first only sees its connection end.
    std::vector<std::shared_ptr<void>> links;
    {
        std::lock_guard lock(mutex);
        for (auto& client : _clients)
            links.push_back(std::move(client.module));
        _clients.clear();
        for (auto& client : _closing)
            links.push_back(std::move(client));
        _closing.clear();
        links.push_back(std::shared_ptr<Module>(std::move(server)));
    }
    closeSideBySide(std::move(links));
}

void _HelixPool::_initPool() {
    std::lock_guard lock(mutex);
    const oErr e = server->connectFromSpec(spec);
    if (e != oErrNone) {
        SPDLOG_LOGGER_ERROR(poolLogger, "Failed to connect on construction");
        throw CorvException(e);
    }
    spec.module = server->getModuleAddress();
    connected.store(true, std::memory_order_release);
    SPDLOG_LOGGER_INFO(poolLogger, "Created server for sn: 0x{:08X}", spec.serialNumber);
}

// Holds a claim's client, and a request's turn on the device; the last copy of the claim gives both back.
// It keeps the pool alive meanwhile, so the pool closes on the reaper's thread once the device has gone
// and the last claim has ended.
class _HelixPool::Holder {
public:
    Holder(std::shared_ptr<_HelixPool> pool, std::shared_ptr<Module> module, bool reader,
           std::optional<Turns::iterator> turn)
        : pool(std::move(pool)), module(std::move(module)), reader(reader), turn(turn) {}
    ~Holder() { pool->_release(module, reader, turn); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    std::shared_ptr<_HelixPool> pool;
    std::shared_ptr<Module> module;
    bool reader;
    std::optional<Turns::iterator> turn;
};

namespace {
// A request waiting for its turn looks this often whether its caller has given it up.
constexpr std::chrono::milliseconds kGivenUpCheck{50};
} // namespace

HelixPoolClaim _HelixPool::_claimForRequest(const std::function<bool()>& withdrawn) {
    using Outcome = HelixPoolClaim::Outcome;
    const auto givenUp = [&withdrawn] { return withdrawn && withdrawn(); };
    // A device whose USB link has failed is gone: its requests need not wait for the next scan to say so.
    if (deviceFailed()) return {Outcome::noDevice, nullptr, oErrNone};
    if (givenUp()) return {Outcome::withdrawn, nullptr, oErrCancel};
    std::unique_lock lock(mutex);
    if (_closed) return {Outcome::noDevice, nullptr, oErrNone};
    const auto now = Clock::now();
    Turns::iterator turn;
    // Turns go in arrival order: a request never passes one that waits.
    if (_waiters.empty() && _turns.size() < _turnsAtOnce(now)) {
        turn = _beginTurn(false);
    } else {
        // Refused at once what could not have its turn within the wait: the turns ahead of it take longer.
        if (_requestsWaiting >= _share.waiting || _expectedWait(now) > _share.wait)
            return {Outcome::busy, nullptr, oErrBusy};
        Waiter waiter;
        const auto place = _waiters.insert(_waiters.end(), &waiter);
        ++_requestsWaiting;
        // A turn may have come free meanwhile (the device answered quickly again) without one ending.
        _grantTurns(now);
        if (!_awaitTurn(lock, waiter, place, givenUp, now + _share.wait)) {
            if (_closed) return {Outcome::noDevice, nullptr, oErrNone};
            if (givenUp()) return {Outcome::withdrawn, nullptr, oErrCancel};
            return {Outcome::busy, nullptr, oErrBusy};
        }
        turn = waiter.turn;
        // The turn was handed over while nobody waits for this request any more (its client left, or the
        // service stops), or while the device went: it goes on at once instead of to an exchange whose
        // answer nobody reads.
        if (_closed || givenUp()) {
            const bool closed = _closed;
            lock.unlock();
            _endTurn(turn, false);
            if (closed) return {Outcome::noDevice, nullptr, oErrNone};
            return {Outcome::withdrawn, nullptr, oErrCancel};
        }
    }
    lock.unlock();
    HelixPoolClaim claim = _takeClient(false, turn);
    // Connecting a new client takes a while; a request given up meanwhile does not go on to the device
    // (dropping the claim gives the turn back).
    if (claim.client && givenUp()) {
        // Nothing was sent: the turn says nothing of the device's pace.
        std::lock_guard relock(mutex);
        turn->counted = false;
        return {Outcome::withdrawn, nullptr, oErrCancel};
    }
    return claim;
}

std::shared_ptr<void> _HelixPool::_takeReaderTurn(const std::function<bool()>& givenUp) {
    if (givenUp && givenUp()) return {};
    std::unique_lock lock(mutex);
    if (_closed) return {};
    Turns::iterator turn;
    if (_waiters.empty() && _turns.size() < _turnsAtOnce(Clock::now())) {
        turn = _beginTurn(true);
    } else {
        Waiter waiter;
        waiter.reader = true;
        const auto place = _waiters.insert(_waiters.end(), &waiter);
        // A turn may have come free meanwhile (the device answered quickly again) without one ending.
        _grantTurns(Clock::now());
        if (!_awaitTurn(lock, waiter, place, givenUp, std::nullopt)) return {};
        turn = waiter.turn;
        // Handed over while the device went or the read was given up: it goes on at once.
        if (_closed || (givenUp && givenUp())) {
            lock.unlock();
            _endTurn(turn, false);
            return {};
        }
    }
    // Holds the pool as well: the turn ends in it.
    auto self = shared_from_this();
    return std::shared_ptr<void>(this, [self, turn](void*) { self->_endTurn(turn, true); });
}

_HelixPool::Turns::iterator _HelixPool::_beginTurn(bool reader) {
    if (reader)
        _requestTurnsSinceRead = 0;
    else
        ++_requestTurnsSinceRead;
    return _turns.insert(_turns.end(), Turn{Clock::now()});
}

bool _HelixPool::_awaitTurn(std::unique_lock<std::mutex>& lock, Waiter& waiter, Waiters::iterator place,
                            const std::function<bool()>& givenUp, std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (waiter.granted) return true;
        const auto now = Clock::now();
        // A withdrawal has no wake-up of its own: the wait looks for it now and then.
        if (_closed || (givenUp && givenUp()) || (deadline && now >= *deadline)) {
            if (!waiter.reader) --_requestsWaiting;
            _waiters.erase(place);
            // A read that waited ahead of requests no longer holds them up.
            _grantTurns(now);
            return false;
        }
        auto until = now + kGivenUpCheck;
        if (deadline) until = std::min(until, *deadline);
        waiter.wake.wait_until(lock, until);
    }
}

void _HelixPool::_endTurn(Turns::iterator turn, bool reachedDevice) {
    {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        if (reachedDevice && turn->counted) {
            _lastLength = now - turn->began;
            _lengths[_lengthCount++ % _lengths.size()] = _lastLength;
        }
        _turns.erase(turn);
        _grantTurns(now);
    }
}

void _HelixPool::_grantTurns(Clock::time_point now) {
    while (!_closed && !_waiters.empty() && _turns.size() < _turnsAtOnce(now)) {
        auto next = _waiters.begin();
        if (_requestsWaiting == 0 || _requestTurnsSinceRead + 1 >= _share.readerEvery) {
            const auto reader =
                std::find_if(_waiters.begin(), _waiters.end(), [](const Waiter* w) { return w->reader; });
            if (reader != _waiters.end()) next = reader;
        } else {
            next = std::find_if(_waiters.begin(), _waiters.end(), [](const Waiter* w) { return !w->reader; });
        }
        Waiter* waiter = *next;
        _waiters.erase(next);
        if (!waiter->reader) --_requestsWaiting;
        waiter->turn = _beginTurn(waiter->reader);
        waiter->granted = true;
        // Only the one granted wakes: the line may be long.
        waiter->wake.notify_one();
    }
}

size_t _HelixPool::_turnsAtOnce(Clock::time_point now) const {
    // A second exchange waits at the device's broker behind the first, its answer time running: only
    // when the device has been quick lately, its last turn too, and no turn on it now has gone on longer.
    const Clock::duration length = _turnLength();
    if (length == Clock::duration::zero() || length >= _share.quick || _lastLength >= _share.quick) return 1;
    for (const Turn& running : _turns)
        if (now - running.began >= _share.quick) return 1;
    return std::max<size_t>(1, _share.quickTurns);
}

_HelixPool::Clock::duration _HelixPool::_turnLength() const {
    const size_t count = std::min(_lengthCount, _lengths.size());
    if (count == 0) return Clock::duration::zero();
    auto lengths = _lengths;
    const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
    std::nth_element(lengths.begin(), middle, lengths.begin() + static_cast<std::ptrdiff_t>(count));
    return *middle;
}

_HelixPool::Clock::duration _HelixPool::_expectedWait(Clock::time_point now) const {
    // A turn takes as long as turns took lately, or as long as a running one has taken so far once that
    // is a good part of the wait (the device has just fallen silent). The running turns have the rest of
    // that length to go, each one waiting the whole of it.
    Clock::duration length = _turnLength();
    for (const Turn& running : _turns)
        if (now - running.began >= _share.wait / 4) length = std::max(length, now - running.began);
    // Ahead of a newcomer: the requests waiting, and a read's exchange when reads are due a turn before
    // the newcomer's (while requests wait they take one in every few).
    size_t ahead = _requestsWaiting;
    if (_waiters.size() > _requestsWaiting && _requestTurnsSinceRead + _requestsWaiting + 1 >= _share.readerEvery)
        ++ahead;
    Clock::duration work = length * static_cast<Clock::rep>(ahead);
    for (const Turn& running : _turns)
        work += std::max(Clock::duration::zero(), length - (now - running.began));
    return work / static_cast<Clock::rep>(_turnsAtOnce(now));
}

std::shared_ptr<Module> _HelixPool::_claimForReader() {
    if (deviceFailed()) return {};
    {
        std::lock_guard lock(mutex);
        if (_closed || _readers >= _share.readers) return {};
        ++_readers;
    }
    return _takeClient(true, std::nullopt).client;
}

HelixPoolClaim _HelixPool::_takeClient(bool reader, std::optional<Turns::iterator> turn) {
    using Outcome = HelixPoolClaim::Outcome;
    auto claimOf = [&](std::shared_ptr<Module> module) {
        auto holder = std::make_shared<Holder>(shared_from_this(), std::move(module), reader, turn);
        Module* client = holder->module.get();
        return HelixPoolClaim{Outcome::claimed, std::shared_ptr<Module>(std::move(holder), client), oErrNone};
    };
    {
        std::lock_guard lock(mutex);
        for (auto it = _clients.begin(); it != _clients.end();) {
            if (it->claimed) {
                ++it;
            } else if (!it->module->isConnected()) {
                // Its link failed: closed by the next sweep, off this thread.
                _closing.push_back(std::move(it->module));
                it = _clients.erase(it);
            } else {
                it->claimed = true;
                SPDLOG_LOGGER_TRACE(poolLogger, "Found free client device @ {:p}",
                                    static_cast<const void*>(it->module.get()));
                SPDLOG_LOGGER_TRACE(poolLogger, "Address of client module's link @ {:p}",
                                    static_cast<const void*>(it->module->getLink()));
                return claimOf(it->module);
            }
        }
    }
    // No client is free: a new one connects to the broker with no lock held (the turn or the read is
    // counted, so the clients stay within the turns and the readers' share).
    oErr error = oErrNone;
    auto module = _createClient(&error);
    if (!module) {
        if (turn) {
            _endTurn(*turn, false);
        } else {
            std::lock_guard lock(mutex);
            --_readers;
        }
        return {Outcome::notConnected, nullptr, error};
    }
    std::lock_guard lock(mutex);
    _clients.push_back({module, true, std::chrono::steady_clock::now()});
    // The turn's length is the device's: it begins here, not before the connect; and a new client's first
    // exchange (its connection to the broker may still be settling) says little about the device's pace.
    if (turn) {
        **turn = Turn{Clock::now(), false};
        // The turn no longer counts as long-running: a second one may be free now.
        _grantTurns(Clock::now());
    }
    SPDLOG_LOGGER_TRACE(poolLogger, "Had to create a new resource. Current size: {:d}", _clients.size());
    return claimOf(std::move(module));
}

void _HelixPool::_release(const std::shared_ptr<Module>& module, bool reader,
                          std::optional<Turns::iterator> turn) {
    {
        std::lock_guard lock(mutex);
        for (auto& client : _clients) {
            if (client.module == module) {
                client.claimed = false;
                client.lastUsed = std::chrono::steady_clock::now();
                break;
            }
        }
        if (reader) --_readers;
    }
    if (turn) _endTurn(*turn, true);
}

std::vector<std::shared_ptr<Module>> _HelixPool::_takeIdleClients() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Module>> idle = std::move(_closing);
    _closing.clear();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = _clients.begin(); it != _clients.end();) {
        if (!it->claimed && (now - it->lastUsed >= _share.idle || !it->module->isConnected())) {
            idle.push_back(std::move(it->module));
            it = _clients.erase(it);
        } else {
            ++it;
        }
    }
    return idle;
}

void _HelixPool::close() {
    std::lock_guard lock(mutex);
    _closed = true;
    for (Waiter* waiter : _waiters)
        waiter->wake.notify_one();
}

size_t _HelixPool::clientCount() {
    std::lock_guard lock(mutex);
    return _clients.size();
}

std::shared_ptr<Module> _HelixPool::_createClient(oErr* error) {
    linkSpec clientSpec;
    oEtherConfig config;
    oErr e = oErrNone;
    {
        std::lock_guard lock(mutex);
        SPDLOG_LOGGER_INFO(poolLogger, "Creating client for sn: 0x{:08X} - Module Address: {:d}",
                           spec.serialNumber, spec.module);
        clientSpec = spec;
        e = server->getConfig(&config);
    }
    // The server learnt the device's module address when it connected: a client takes it over instead of
    // asking the device again, so connecting a client never waits on the device (a slow or silent device
    // answers its requests with their own time-out, not with a failed connect).
    auto client = std::make_shared<Module>(static_cast<uint8_t>(clientSpec.module), false,
                                           static_cast<uint8_t>(clientSpec.model));
    if (e == oErrNone) {
        clientSpec.type = linkTypeOEther;
        clientSpec.ipAddress = config.networkInterface;
        clientSpec.port = config.assignedPort;
        e = client->connectFromSpec(clientSpec);
    }
    if (error) *error = e;
    if (e != oErrNone) {
        SPDLOG_LOGGER_ERROR(poolLogger, "Failed to create client: {}", e);
        // A link that was made but never ran may take a while to close: the next sweep closes it, off the
        // request's thread (unless failures pile up faster than the sweeps).
        std::lock_guard lock(mutex);
        if (_closing.size() < kMostClosing) _closing.push_back(std::move(client));
        return {};
    }
    SPDLOG_LOGGER_INFO(poolLogger, "Client added for SN: 0x{:08X}", clientSpec.serialNumber);
    return client;
}

bool _HelixPool::deviceFailed() {
    if (!connected.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mutex);
    const Corvanta::Helixwork::Link* link = server->getLink();
    if (!link) return true;
    const uint32_t status = link->getDeviceStatus();
    return status == oLinkStatusStreamError || status == oLinkStatusNoStream ||
           status == oLinkStatusDeliveryError;
}

bool _managePool_newDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec,
                           const HelixPoolShare& share) {
    std::shared_ptr<_HelixPool> pool;
    {
        std::lock_guard lock(managerMutex);
        auto present = std::find_if(pools.begin(), pools.end(), [&](const auto& known) {
            return known->spec.serialNumber == spec.serialNumber;
        });
        if (present != pools.end()) return (*present)->connected.load(std::memory_order_acquire);
        pool = std::make_shared<_HelixPool>(spec, share);
        // The pools stay in ascending serial order, which is the order every device list shows, whichever
        // connect began or ended first and however late a device joins (after a bus reset, say).
        const auto at = std::lower_bound(
            pools.begin(), pools.end(), spec.serialNumber,
            [](const auto& known, uint32_t serial) { return known->spec.serialNumber < serial; });
        pools.insert(at, pool);
    }
    // The device's USB connect, its broker's start and the module-address query (seconds on a device
    // that does not answer) hold up nothing but this device, whose requests meanwhile find no pool.
    try {
        pool->_initPool();
    } catch (...) {
        std::lock_guard lock(managerMutex);
        pools.erase(std::remove(pools.begin(), pools.end(), pool), pools.end());
        throw;
    }
    SPDLOG_LOGGER_INFO(poolLogger, "Adding SN {:08X} to the pool.", spec.serialNumber);
    return true;
}

std::shared_ptr<_HelixPool> _managePool_lostDevice(HelixPools& pools, std::mutex& managerMutex,
                                                   const linkSpec& spec) {
    std::lock_guard lock(managerMutex);
    auto it = std::find_if(pools.begin(), pools.end(),
                           [&](const auto& pool) { return pool->spec.serialNumber == spec.serialNumber; });
    if (it == pools.end()) {
        SPDLOG_LOGGER_ERROR(poolLogger, "Accountancy failure: SN {:08X} was lost before this call.",
                            spec.serialNumber);
        return {};
    }
    // Only taken out here: closing its links is the caller's business, off this lock.
    std::shared_ptr<_HelixPool> pool = std::move(*it);
    pools.erase(it);
    return pool;
}

std::shared_ptr<_HelixPool> _managePool_find(HelixPools& pools, std::mutex& managerMutex,
                                             uint32_t serialNumber) {
    std::lock_guard lock(managerMutex);
    for (const auto& pool : pools) {
        SPDLOG_LOGGER_TRACE(poolLogger, "0x{:08X} 0x{:08X}", pool->spec.serialNumber, serialNumber);
        if (pool->spec.serialNumber == serialNumber)
            return pool->connected.load(std::memory_order_acquire) ? pool : nullptr;
    }
    return {};
}

HelixPoolClaim _managePool_getDevice(HelixPools& pools, std::mutex& managerMutex, uint32_t serialNumber,
                                     const std::function<bool()>& withdrawn) {
    // The claim keeps the pool alive, even when it leaves the vector meanwhile.
    auto pool = _managePool_find(pools, managerMutex, serialNumber);
    if (!pool) return {HelixPoolClaim::Outcome::noDevice, nullptr, oErrNone};
    return pool->_claimForRequest(withdrawn);
}
