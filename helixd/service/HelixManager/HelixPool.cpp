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
      spec(deviceSpec), connected(false), _share(share),
      _line(DeviceLine::make(DeviceLine::Bounds{share.wait, share.waiting, share.quickTurns, share.quick})) {}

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

// Holds a claim's client, and a request's turn on the device; the last copy of the claim gives both back
// (the client first). It keeps the pool alive meanwhile, so the pool closes on the reaper's thread once the
// device has gone and the last claim has ended.
class _HelixPool::Holder {
public:
    Holder(std::shared_ptr<_HelixPool> pool, std::shared_ptr<Module> module, bool reader, DeviceLine::Turn turn)
        : pool(std::move(pool)), module(std::move(module)), reader(reader), turn(std::move(turn)) {
        // The claim's exchange goes to the device: the turn's length is the device's.
        this->turn.reachedDevice();
    }
    ~Holder() { pool->_release(module, reader); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    std::shared_ptr<_HelixPool> pool;
    std::shared_ptr<Module> module;
    bool reader;
    DeviceLine::Turn turn;
};

namespace {
// Runs `undo` when the scope is left without commit(), a throw included.
template <class Undo> class UnlessCommitted {
public:
    explicit UnlessCommitted(Undo undo) : _undo(std::move(undo)) {}
    ~UnlessCommitted() {
        if (!_committed) _undo();
    }
    UnlessCommitted(const UnlessCommitted&) = delete;
    UnlessCommitted& operator=(const UnlessCommitted&) = delete;
    void commit() { _committed = true; }

private:
    Undo _undo;
    bool _committed = false;
};
} // namespace

HelixPoolClaim _HelixPool::_claimForRequest(const std::function<bool()>& withdrawn,
                                            const std::function<void()>& joined) {
    using Outcome = HelixPoolClaim::Outcome;
    const auto givenUp = [&withdrawn] { return withdrawn && withdrawn(); };
    // A device whose USB link has failed is gone: its requests need not wait for the next scan to say so.
    if (deviceFailed()) return {Outcome::noDevice, nullptr, oErrNone};
    if (givenUp()) return {Outcome::withdrawn, nullptr, oErrCancel};
    // A request waiting when the device goes (its USB link fails) ends at once, not at the next scan.
    DeviceLine::Result turn = _line->request({givenUp, [this] { return deviceFailed(); }, joined});
    switch (turn.outcome) {
    case DeviceLine::Outcome::granted:
        break;
    case DeviceLine::Outcome::busy:
        return {Outcome::busy, nullptr, oErrBusy};
    case DeviceLine::Outcome::givenUp:
        return {Outcome::withdrawn, nullptr, oErrCancel};
    case DeviceLine::Outcome::closed:
    case DeviceLine::Outcome::tooLate:
        return {Outcome::noDevice, nullptr, oErrNone};
    }
    return _takeClient(false, std::move(turn.turn), givenUp);
}

DeviceLine::Read _HelixPool::_beginRead(DeviceLine::TimePoint deadline, size_t exchanges) {
    return _line->beginRead(deadline, exchanges);
}

std::shared_ptr<void> _HelixPool::_takeReaderTurn(DeviceLine::Read& read, size_t left,
                                                  const std::function<bool()>& givenUp, bool* late) {
    DeviceLine::Result turn = _line->readTurn(read, left, {givenUp, [this] { return deviceFailed(); }, {}});
    if (turn.outcome == DeviceLine::Outcome::tooLate) {
        if (late) *late = true;
        if (!_readsLate.exchange(true)) {
            const auto pace = _line->pace();
            SPDLOG_LOGGER_WARN(poolLogger,
                               "The state of SN {:08X} cannot be read within its cycle's limit at the hub's pace "
                               "of {} ms an exchange ({} exchanges left): it is left out of the hub-state "
                               "snapshots while that lasts",
                               spec.serialNumber,
                               pace ? std::chrono::duration_cast<std::chrono::milliseconds>(*pace).count() : 0,
                               left);
        }
        return {};
    }
    if (turn.outcome != DeviceLine::Outcome::granted) return {};
    if (_readsLate.exchange(false))
        SPDLOG_LOGGER_INFO(poolLogger, "The state of SN {:08X} can be read in time again", spec.serialNumber);
    turn.turn.reachedDevice();
    return std::make_shared<DeviceLine::Turn>(std::move(turn.turn));
}

std::shared_ptr<Module> _HelixPool::_claimForReader() {
    if (deviceFailed()) return {};
    {
        std::lock_guard lock(mutex);
        if (_line->closed() || _readers >= _share.readers) return {};
        ++_readers;
    }
    // Given back unless a claim holds it (its release gives it back then).
    UnlessCommitted counted([this] {
        std::lock_guard lock(mutex);
        --_readers;
    });
    auto client = _takeClient(true, DeviceLine::Turn{}).client;
    if (client) counted.commit();
    return client;
}

HelixPoolClaim _HelixPool::_takeClient(bool reader, DeviceLine::Turn turn, const std::function<bool()>& givenUp) {
    using Outcome = HelixPoolClaim::Outcome;
    // Once the holder exists, it gives the client and the turn back; nothing after it throws.
    auto claimOf = [&](const std::shared_ptr<Module>& module) {
        auto holder = std::make_shared<Holder>(shared_from_this(), module, reader, std::move(turn));
        Module* client = holder->module.get();
        return HelixPoolClaim{Outcome::claimed, std::shared_ptr<Module>(std::move(holder), client), oErrNone};
    };
    // A client marked claimed goes back unclaimed if its holder could not be made.
    const auto unclaim = [this](const std::shared_ptr<Module>& module) {
        return [this, module] { _release(module, false); };
    };
    std::shared_ptr<Module> found;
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
                found = it->module;
                break;
            }
        }
    }
    if (found) {
        UnlessCommitted claimed(unclaim(found));
        auto claim = claimOf(found);
        claimed.commit();
        return claim;
    }
    // No client is free: a new one connects to the broker with no lock held (the turn or the read is
    // counted, so the clients stay within the turns and the readers' share).
    oErr error = oErrNone;
    auto module = _createClient(&error);
    if (!module) return {Outcome::notConnected, nullptr, error};
    {
        std::lock_guard lock(mutex);
        _clients.push_back({module, true, std::chrono::steady_clock::now()});
    }
    UnlessCommitted claimed(unclaim(module));
    SPDLOG_LOGGER_TRACE(poolLogger, "Had to create a new resource. Current size: {:d}", clientCount());
    // Connecting a new client takes a while; a request given up meanwhile does not go on to the device.
    if (givenUp && givenUp()) return {Outcome::withdrawn, nullptr, oErrCancel};
    // The turn's length is the device's: it begins here, not before the connect; and a new client's first
    // exchange (its connection to the broker may still be settling) says little about the device's pace.
    if (turn) turn.beginAgainUncounted();
    auto claim = claimOf(module);
    claimed.commit();
    return claim;
}

void _HelixPool::_release(const std::shared_ptr<Module>& module, bool reader) {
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
    _line->close();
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
                                     const std::function<bool()>& withdrawn, const std::function<void()>& joined) {
    // The claim keeps the pool alive, even when it leaves the vector meanwhile.
    auto pool = _managePool_find(pools, managerMutex, serialNumber);
    if (!pool) return {HelixPoolClaim::Outcome::noDevice, nullptr, oErrNone};
    return pool->_claimForRequest(withdrawn, joined);
}
