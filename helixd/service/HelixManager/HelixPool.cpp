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

// Holds a turn on the device and its client; the last copy of the claim gives both back. It keeps the
// pool alive meanwhile, so the pool closes on the reaper's thread once the device has gone and the last
// claim has ended.
class _HelixPool::Holder {
public:
    Holder(std::shared_ptr<_HelixPool> pool, std::shared_ptr<Module> module, bool reader)
        : pool(std::move(pool)), module(std::move(module)), reader(reader) {}
    ~Holder() { pool->_release(module, reader); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    std::shared_ptr<_HelixPool> pool;
    std::shared_ptr<Module> module;
    bool reader;
};

HelixPoolClaim _HelixPool::_claimForRequest(const std::function<bool()>& withdrawn) {
    using Outcome = HelixPoolClaim::Outcome;
    const auto givenUp = [&withdrawn] { return withdrawn && withdrawn(); };
    // A device whose USB link has failed is gone: its requests need not wait for the next scan to say so.
    if (deviceFailed()) return {Outcome::noDevice, nullptr, oErrNone};
    if (givenUp()) return {Outcome::withdrawn, nullptr, oErrCancel};
    std::unique_lock lock(mutex);
    if (_closed) return {Outcome::noDevice, nullptr, oErrNone};
    // Turns go in arrival order: a request never passes one that waits.
    if (_running >= _share.running || !_waiters.empty()) {
        if (_waiters.size() >= _share.waiting) return {Outcome::busy, nullptr, oErrBusy};
        Waiter waiter;
        const auto place = _waiters.insert(_waiters.end(), &waiter);
        _turn.wait_for(lock, _share.wait, [&] { return waiter.granted || _closed; });
        if (!waiter.granted) {
            _waiters.erase(place);
            return {_closed ? Outcome::noDevice : Outcome::busy, nullptr, _closed ? oErrNone : oErrBusy};
        }
        // The request that ended handed its turn over: it is counted already. Nobody waits for this one
        // any more (its client left while it waited, or the server stops): the turn goes on at once
        // instead of to an exchange with the device whose answer nobody reads.
        if (givenUp()) {
            _giveTurnBack(false);
            lock.unlock();
            _turn.notify_all();
            return {Outcome::withdrawn, nullptr, oErrCancel};
        }
    } else {
        ++_running;
    }
    lock.unlock();
    HelixPoolClaim claim = _takeClient(false);
    // Connecting a new client takes a while; a request given up meanwhile does not go on to the device
    // (dropping the claim gives the turn back).
    if (claim.client && givenUp()) return {Outcome::withdrawn, nullptr, oErrCancel};
    return claim;
}

void _HelixPool::_giveTurnBack(bool reader) {
    if (reader) {
        --_readers;
    } else if (!_waiters.empty() && !_closed) {
        // Straight to the first in line, so a request arriving meanwhile cannot take it.
        _waiters.front()->granted = true;
        _waiters.pop_front();
    } else {
        --_running;
    }
}

std::shared_ptr<Module> _HelixPool::_claimForReader() {
    if (deviceFailed()) return {};
    {
        std::lock_guard lock(mutex);
        if (_closed || _readers >= _share.readers) return {};
        ++_readers;
    }
    return _takeClient(true).client;
}

HelixPoolClaim _HelixPool::_takeClient(bool reader) {
    using Outcome = HelixPoolClaim::Outcome;
    auto claimOf = [&](std::shared_ptr<Module> module) {
        auto holder = std::make_shared<Holder>(shared_from_this(), std::move(module), reader);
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
    // No client is free: a new one connects to the broker with no lock held (the turn is counted, so the
    // clients stay within the share).
    oErr error = oErrNone;
    auto module = _createClient(&error);
    std::lock_guard lock(mutex);
    if (!module) {
        _giveTurnBack(reader);
        _turn.notify_all();
        return {Outcome::notConnected, nullptr, error};
    }
    _clients.push_back({module, true, std::chrono::steady_clock::now()});
    SPDLOG_LOGGER_TRACE(poolLogger, "Had to create a new resource. Current size: {:d}", _clients.size());
    return claimOf(std::move(module));
}

void _HelixPool::_release(const std::shared_ptr<Module>& module, bool reader) {
    {
        std::lock_guard lock(mutex);
        for (auto& client : _clients) {
            if (client.module == module) {
                client.claimed = false;
                client.lastUsed = std::chrono::steady_clock::now();
                break;
            }
        }
        _giveTurnBack(reader);
    }
    _turn.notify_all();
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
    {
        std::lock_guard lock(mutex);
        _closed = true;
    }
    _turn.notify_all();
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

bool _managePool_newDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec) {
    std::shared_ptr<_HelixPool> pool;
    {
        std::lock_guard lock(managerMutex);
        auto present = std::find_if(pools.begin(), pools.end(), [&](const auto& known) {
            return known->spec.serialNumber == spec.serialNumber;
        });
        if (present != pools.end()) return (*present)->connected.load(std::memory_order_acquire);
        pool = std::make_shared<_HelixPool>(spec);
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
