#include "HelixManager/HelixPool.h"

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
} // namespace

_HelixPool::_HelixPool(const linkSpec& deviceSpec)
    : server(std::make_unique<Module>(static_cast<uint8_t>(deviceSpec.module), true,
                                      static_cast<uint8_t>(deviceSpec.model))),
      spec(deviceSpec), connected(false) {}

_HelixPool::~_HelixPool() {
    {
        std::lock_guard lock(mutex);
        while (!clients.empty())
            clients.pop_back();
    }
    server.reset();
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

std::shared_ptr<Module> _HelixPool::_getFreeClient() {
    {
        // A released client's module changes only inside its link, under the link's own locks, so the
        // next holder needs no more than the count to take it over.
        std::lock_guard lock(mutex);
        for (const auto& client : clients) {
            if (client.use_count() == 1) {
                SPDLOG_LOGGER_TRACE(poolLogger, "Found free client device @ {:p}",
                                    static_cast<const void*>(client.get()));
                SPDLOG_LOGGER_TRACE(poolLogger, "Address of client module's link @ {:p}",
                                    static_cast<const void*>(client->getLink()));
                return client;
            }
        }
    }
    // No client is free: a new one connects to the broker with no lock held, so claims of free clients
    // go on meanwhile; the connect ends at the link library's time-outs. It is claimed from the start.
    auto client = _createClient();
    if (!client) return {};
    std::lock_guard lock(mutex);
    clients.push_back(client);
    SPDLOG_LOGGER_TRACE(poolLogger, "Had to create a new resource. Current size: {:d}", clients.size());
    return client;
}

std::shared_ptr<Module> _HelixPool::_createClient() {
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
    auto client = std::make_shared<Module>(static_cast<uint8_t>(clientSpec.module), true,
                                           static_cast<uint8_t>(clientSpec.model));
    if (e == oErrNone) {
        clientSpec.type = linkTypeOEther;
        clientSpec.ipAddress = config.networkInterface;
        clientSpec.port = config.assignedPort;
        e = client->connectFromSpec(clientSpec);
    }
    if (e != oErrNone) {
        SPDLOG_LOGGER_ERROR(poolLogger, "Failed to create client: {}", e);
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
        // Devices of one scan connect side by side; among those still connecting, ascending serial
        // numbers keep the order of the scan, whichever connect began first.
        auto at = pools.end();
        while (at != pools.begin() && !(*(at - 1))->connected.load(std::memory_order_acquire) &&
               (*(at - 1))->spec.serialNumber > spec.serialNumber)
            --at;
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

void _managePool_lostDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec) {
    std::lock_guard lock(managerMutex);
    auto it = std::find_if(pools.begin(), pools.end(),
                           [&](const auto& pool) { return pool->spec.serialNumber == spec.serialNumber; });
    if (it == pools.end()) {
        SPDLOG_LOGGER_ERROR(poolLogger, "Accountancy failure: SN {:08X} was lost before this call.",
                            spec.serialNumber);
        return;
    }
    pools.erase(it);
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

std::shared_ptr<Module> _managePool_getDevice(HelixPools& pools, std::mutex& managerMutex,
                                              uint32_t serialNumber) {
    // The pool stays alive while its client is claimed, even when it leaves the vector meanwhile.
    auto pool = _managePool_find(pools, managerMutex, serialNumber);
    return pool ? pool->_getFreeClient() : nullptr;
}
