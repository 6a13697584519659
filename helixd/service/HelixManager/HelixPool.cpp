#include "HelixManager/HelixPool.h"

#include "classes/oEtherConfig.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Utilities/CorvThrow.h"
#include "software-common/Utilities/OErrNames.h"

#include <algorithm>

using Corvanta::Helixwork::Module;
using Corvanta::Helixwork::oEtherConfig;

namespace {
std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("HelixManager");
} // namespace

_HelixPool::_HelixPool(const linkSpec& deviceSpec)
    : server(std::make_unique<Module>(static_cast<uint8_t>(deviceSpec.module), true,
                                      static_cast<uint8_t>(deviceSpec.model))),
      spec(deviceSpec), connected(false) {
    _initPool();
}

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
        SPDLOG_LOGGER_ERROR(logger, "Failed to connect on construction");
        throw CorvException(e);
    }
    connected = true;
    spec.module = server->getModuleAddress();
    SPDLOG_LOGGER_INFO(logger, "Created server for sn: 0x{:08X}", spec.serialNumber);
}

std::shared_ptr<Module> _HelixPool::_getFreeClient() {
    // A released client's module changes only inside its link, under the link's own locks, so the next
    // holder needs no more than the count to take it over.
    for (const auto& client : clients) {
        if (client.use_count() == 1) {
            SPDLOG_LOGGER_TRACE(logger, "Found free client device @ {:p}",
                                static_cast<const void*>(client.get()));
            SPDLOG_LOGGER_TRACE(logger, "Address of client module's link @ {:p}",
                                static_cast<const void*>(client->getLink()));
            return client;
        }
    }
    // No client is free: a new one connects to the broker while the caller holds the manager mutex, so
    // other claims wait meanwhile; the connect ends at the link library's time-outs.
    if (!_createClient()) return {};
    SPDLOG_LOGGER_TRACE(logger, "Had to create a new resource. Current size: {:d}", clients.size());
    return clients.back();
}

bool _HelixPool::_createClient() {
    std::lock_guard lock(mutex);
    SPDLOG_LOGGER_INFO(logger, "Creating client for sn: 0x{:08X} - Module Address: {:d}", spec.serialNumber,
                       spec.module);
    auto client =
        std::make_shared<Module>(static_cast<uint8_t>(spec.module), true, static_cast<uint8_t>(spec.model));
    oEtherConfig config;
    oErr e = server->getConfig(&config);
    if (e == oErrNone) {
        linkSpec clientSpec = spec;
        clientSpec.type = linkTypeOEther;
        clientSpec.ipAddress = config.networkInterface;
        clientSpec.port = config.assignedPort;
        e = client->connectFromSpec(clientSpec);
    }
    if (e != oErrNone) {
        SPDLOG_LOGGER_ERROR(logger, "Failed to create client: {}", e);
        return false;
    }
    clients.push_back(std::move(client));
    SPDLOG_LOGGER_INFO(logger, "Client added for SN: 0x{:08X}", spec.serialNumber);
    return true;
}

void _managePool_newDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec) {
    // The device's USB connect, its broker's start and the module-address query run under the manager
    // mutex, so every request and hub read waits for them: about 4 to 7 s on a device that does not
    // answer. They cannot hang: every step ends at the link library's own time-outs.
    std::lock_guard lock(managerMutex);
    const bool present = std::any_of(pools.begin(), pools.end(), [&](const auto& pool) {
        return pool->spec.serialNumber == spec.serialNumber;
    });
    if (present) return;
    auto pool = std::make_shared<_HelixPool>(spec);
    SPDLOG_LOGGER_INFO(logger, "Adding SN {:08X} to the pool.", spec.serialNumber);
    pools.push_back(std::move(pool));
}

void _managePool_lostDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec) {
    std::lock_guard lock(managerMutex);
    auto it = std::find_if(pools.begin(), pools.end(),
                           [&](const auto& pool) { return pool->spec.serialNumber == spec.serialNumber; });
    if (it == pools.end()) {
        SPDLOG_LOGGER_ERROR(logger, "Accountancy failure: SN {:08X} was lost before this call.",
                            spec.serialNumber);
        return;
    }
    pools.erase(it);
}

std::shared_ptr<Module> _managePool_getDevice(HelixPools& pools, std::mutex& managerMutex,
                                              uint32_t serialNumber) {
    std::lock_guard lock(managerMutex);
    for (const auto& pool : pools) {
        SPDLOG_LOGGER_TRACE(logger, "0x{:08X} 0x{:08X}", pool->spec.serialNumber, serialNumber);
        if (pool->spec.serialNumber == serialNumber) return pool->_getFreeClient();
    }
    return {};
}
