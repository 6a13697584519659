#include "HelixManager/HelixManager.h"

#include "HelixManager/GetUeiAuto.h"
#include "HelixManager/HelixPool.h"
#include "HelixManager/PoolReaper.h"
#include "module/EntityClass.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Logging/RateLimitedLog.h"
#include "software-common/Utilities/CorvThrow.h"
#include "software-common/Utilities/OErrNames.h"
#include "support/oError.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

using Corvanta::Helixwork::EntityClass;
using Corvanta::Helixwork::Module;

namespace {
std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("HelixManager");

constexpr const char* kIncorrectDataType = "Internal error, incorrect data type specified";
// How often the reaper looks for clients that have been idle too long.
constexpr std::chrono::milliseconds kIdleSweepPeriod{1000};

std::string noDeviceMessage(uint32_t serialNumber) {
    return fmt::format("No device found with serial number 0x{:08X}", serialNumber);
}

// A claimed client of the operation's device. None: the result says why, and the caller returns it. A
// device that is gone is "no device"; one that is there but has no turn free, or whose client could not
// be connected, says so with its own code. A request turned away as busy logs nothing of its own: the
// refusals line tells it, at most once a second for all of them (a flood of retries would otherwise write
// more than the requests that are served).
// The request's own lines (what it asks for) come first, once: when it joins its device's line, or when it
// ends without reaching one; never for one refused as busy at once.
class AnnounceOnce {
public:
    explicit AnnounceOnce(const HelixManager::RequestAnnounce& announce) : _announce(announce) {}
    void operator()() {
        if (_done || !_announce) return;
        _done = true;
        _announce();
    }

private:
    const HelixManager::RequestAnnounce& _announce;
    bool _done = false;
};

template <class Result>
std::shared_ptr<Module> claimClient(HelixPools& pools, std::mutex& mutex, const _operation_data& operation,
                                    const HelixManager::RequestWithdrawn& withdrawn,
                                    Corvanta::Logging::RateLimitedLog& refusals, Result& result,
                                    const HelixManager::RequestAnnounce& announce) {
    using Outcome = HelixPoolClaim::Outcome;
    AnnounceOnce once(announce);
    HelixPoolClaim claim =
        _managePool_getDevice(pools, mutex, operation.serialNumber, withdrawn, [&once] { once(); });
    if (claim.outcome != Outcome::busy) {
        once();
        SPDLOG_LOGGER_INFO(logger, "");
    }
    switch (claim.outcome) {
    case Outcome::claimed:
        return std::move(claim.client);
    case Outcome::noDevice:
        result.error = oErrConnection;
        result.message = noDeviceMessage(operation.serialNumber);
        break;
    case Outcome::busy:
        result.error = oErrBusy;
        result.message = fmt::format(
            "The device with serial number 0x{:08X} is busy: too many requests are waiting for it",
            operation.serialNumber);
        refusals.event([&](size_t more) {
            SPDLOG_LOGGER_WARN(logger, "Refused: {} ({} more refused as busy since the last report)",
                               result.message, more);
        });
        return nullptr;
    case Outcome::withdrawn:
        result.error = oErrCancel;
        result.message = fmt::format(
            "The request was given up before it reached the device with serial number 0x{:08X}",
            operation.serialNumber);
        break;
    case Outcome::notConnected:
        // The device is there; what failed is a resource of this computer (descriptors, threads,
        // sockets) that the new connection to its broker needed.
        result.error = oErrResource;
        result.message = fmt::format("Could not open a connection to the device with serial number 0x{:08X}: {}",
                                     operation.serialNumber,
                                     oError_GetErrorDescription(claim.error != oErrNone ? claim.error
                                                                                        : oErrResource));
        break;
    }
    SPDLOG_LOGGER_INFO(logger, "Error: {}", result.message);
    return nullptr;
}

// A failure without a message of its own gets the code's description.
template <class Result> void describeFailure(Result& result) {
    if (result.error != oErrNone && result.message.empty())
        result.message = oError_GetErrorDescription(result.error);
}

// The first extra argument of an operation is the subindex of its get or set; the device takes no more.
std::optional<uint8_t> subindexOf(const _operation_data& operation) {
    if (operation.extraArgCount == 0) return std::nullopt;
    return operation.extraArgs[0];
}

template <class T> void readInto(HelixManager::ExecuteResult_t& result, EntityClass& entity,
                                 const _operation_data& operation) {
    auto [error, value] = GetUeiAuto<T>(entity, operation.option, subindexOf(operation));
    result.error = error;
    if constexpr (!std::is_void_v<T>) {
        if (const T* v = boost::get<T>(&value)) result.value = *v;
    }
}
} // namespace

struct HelixManager::PrivateHelixManager {
    // scanNow asks the attach/detach poller for a scan before its period is over.
    explicit PrivateHelixManager(std::function<void()> scanNow)
        : reaper([this] { closeIdleClients(); }, kIdleSweepPeriod,
                 [scanNow = std::move(scanNow)](const std::vector<uint32_t>& serialNumbers) {
                     // A device refused while its former pool was still held or closing joins now.
                     for (const uint32_t serial : serialNumbers)
                         SPDLOG_LOGGER_DEBUG(logger, "The former pool of SN {:08X} has closed", serial);
                     scanNow();
                 }) {}

    // The pools close side by side, each in about the time of one link.
    ~PrivateHelixManager() {
        reaper.stop();
        std::vector<std::shared_ptr<void>> closing;
        for (auto& pool : pools)
            closing.push_back(std::move(pool));
        pools.clear();
        closeSideBySide(std::move(closing));
    }

    // On the reaper's thread: the clients that no request used for the idle time close there.
    void closeIdleClients() {
        HelixPools listed;
        {
            std::lock_guard lock(mutex);
            listed = pools;
        }
        std::vector<std::shared_ptr<void>> idle;
        for (const auto& pool : listed) {
            auto taken = pool->_takeIdleClients();
            if (!taken.empty())
                SPDLOG_LOGGER_DEBUG(logger, "Closing {:d} idle client(s) of SN {:08X}", taken.size(),
                                    pool->spec.serialNumber);
            idle.insert(idle.end(), taken.begin(), taken.end());
        }
        closeSideBySide(std::move(idle));
    }

    HelixPools pools;
    std::mutex mutex;
    // Requests that a device's share turned away as busy.
    Corvanta::Logging::RateLimitedLog refusals{[](size_t more) {
        SPDLOG_LOGGER_WARN(logger, "{} more refused as busy since the last report", more);
    }};
    // Last: it stops, and closes what it still holds, before the pools go.
    PoolReaper reaper;
};

// A request waiting for its turn holds a web server worker, and a device lets in as many as its pace
// allows within the wait: the longer the wait, the more workers a slow or silent device may hold.
static constexpr std::chrono::milliseconds kLongestRequestWait{10000};

HelixPoolShare HelixManager::shareFrom(const Helixd::Configuration::ConfigStore_t& config) {
    HelixPoolShare share;
    if (config.pollingRates.deviceRequestWait == 0) return share;
    share.wait = std::chrono::milliseconds(config.pollingRates.deviceRequestWait);
    if (share.wait > kLongestRequestWait) {
        SPDLOG_LOGGER_WARN(logger, "pollingRates.deviceRequestWait {} ms is longer than {} ms: {} ms is used",
                           share.wait.count(), kLongestRequestWait.count(), kLongestRequestWait.count());
        share.wait = kLongestRequestWait;
    }
    return share;
}

HelixManager::HelixManager(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config,
                           RequestWithdrawn requestWithdrawn, HelixPoolShare share)
    : _running(true), _private(std::make_unique<PrivateHelixManager>([this] { _running.requestScan(); })),
      _config(config), _share(share), _requestWithdrawn(std::move(requestWithdrawn)) {}

HelixManager::~HelixManager() {
    stop();
}

void HelixManager::start() {
    SPDLOG_LOGGER_INFO(logger, "Starting");
    if (_thread) {
        SPDLOG_LOGGER_ERROR(logger, "Thread already started.");
        return;
    }
    const std::chrono::milliseconds period(_config ? _config->pollingRates.helixwork : 1000);
    // A start after a stop runs the poller again.
    _running = true;
    _private->reaper.start();
    _thread = std::make_unique<std::thread>([this, period] { helixworkPoller(*this, _running, period); });
}

void HelixManager::beginStop() {
    // Wakes the poller's sleep; a scan in progress offers no further device.
    _running = false;
}

void HelixManager::stop() {
    SPDLOG_LOGGER_INFO(logger, "Stopping");
    if (!_thread || !_thread->joinable()) return;
    _running = false;
    _thread->join();
    _private->reaper.stop();
    SPDLOG_LOGGER_INFO(logger, "Stopped");
    _thread.reset();
}

bool HelixManager::gained(const linkSpec& spec) {
    // The device's former pool still holds its USB link open (a request or a state read was using it
    // when the device went, or it is closing): a new pool could not open the device yet. Once it has
    // closed, the poller scans at once and offers the device again.
    if (_private->reaper.retiring(spec.serialNumber)) {
        SPDLOG_LOGGER_DEBUG(logger, "SN {:08X} is still being closed; it joins once that is done",
                            spec.serialNumber);
        return false;
    }
    try {
        return _managePool_newDevice(_private->pools, _private->mutex, spec, _share);
    } catch (const CorvException& e) {
        SPDLOG_LOGGER_ERROR(logger, "Exception in _managePool_newDevice: {}", e.code);
        return false;
    }
}

void HelixManager::lost(const linkSpec& spec) {
    // Out of the list under the manager mutex; closed on the reaper's thread, once no request holds it.
    if (auto pool = _managePool_lostDevice(_private->pools, _private->mutex, spec)) {
        pool->close();
        _private->reaper.retire(std::move(pool));
    }
}

bool HelixManager::stale(const linkSpec& spec) {
    auto pool = _managePool_find(_private->pools, _private->mutex, spec.serialNumber);
    return pool && pool->deviceFailed();
}

std::vector<Helixd::HelixManager::deviceDetails> HelixManager::getAvailableDevices() {
    std::lock_guard lock(_private->mutex);
    std::vector<Helixd::HelixManager::deviceDetails> devices;
    devices.reserve(_private->pools.size());
    for (const auto& pool : _private->pools) {
        // A device still connecting is not available yet.
        if (pool->connected.load(std::memory_order_acquire)) devices.push_back({pool->spec});
    }
    return devices;
}

HelixManager::HubReader HelixManager::getHubReaderBySerialNumber(
    unsigned serialNumber, std::optional<std::chrono::steady_clock::time_point> deadline, size_t exchanges) {
    auto pool = _managePool_find(_private->pools, _private->mutex, serialNumber);
    auto client = pool ? pool->_claimForReader() : nullptr;
    if (!client) {
        SPDLOG_LOGGER_WARN(logger, "Failed to get device {:08X} from pool", serialNumber);
        return {};
    }
    // The read's place in the device's line lasts as long as the reader.
    struct Read {
        DeviceLine::Read place;
        std::atomic<bool> late{false};
    };
    auto read = std::make_shared<Read>();
    read->place = pool->_beginRead(deadline.value_or(std::chrono::steady_clock::now() + std::chrono::hours(1)),
                                   exchanges);
    return {std::move(client),
            [pool, read](size_t left, const std::function<bool()>& givenUp) {
                bool late = false;
                auto turn = pool->_takeReaderTurn(read->place, left, givenUp, &late);
                if (late) read->late = true;
                return turn;
            },
            [read] { return read->late.load(); }};
}

std::shared_ptr<Module> HelixManager::getModuleBySerialNumber(unsigned serialNumber) {
    return getHubReaderBySerialNumber(serialNumber).client;
}

HelixManager::ExecuteResult_t HelixManager::getUEI(const _operation_data& operation, const RequestAnnounce& announce) {
    ExecuteResult_t result;
    auto client = claimClient(_private->pools, _private->mutex, operation, _requestWithdrawn,
                              _private->refusals, result, announce);
    if (!client) return result;

    {
        EntityClass entity;
        entity.init(client.get(), operation.command, operation.index);
        switch (operation.valueType) {
        case 0:
            readInto<void>(result, entity, operation);
            break;
        case 1:
            readInto<bool>(result, entity, operation);
            break;
        case 2:
            readInto<uint8_t>(result, entity, operation);
            break;
        case 3:
            readInto<uint16_t>(result, entity, operation);
            break;
        case 4:
            readInto<uint32_t>(result, entity, operation);
            break;
        case 5:
            readInto<std::vector<uint8_t>>(result, entity, operation);
            break;
        case 6:
            readInto<std::vector<uint16_t>>(result, entity, operation);
            break;
        case 7:
            readInto<std::vector<uint32_t>>(result, entity, operation);
            break;
        default:
            // Nothing was read: not a success.
            result.error = oErrUnknown;
            result.message = kIncorrectDataType;
            break;
        }
    }

    describeFailure(result);
    if (result.error != oErrNone) {
        SPDLOG_LOGGER_INFO(logger, "Error(SN: {:08X}, option: {:d}): {}", operation.serialNumber,
                           operation.option, result.message);
    } else {
        SPDLOG_LOGGER_INFO(logger, "Success(SN: {:08X}, option: {:d})", operation.serialNumber,
                           operation.option);
    }
    client.reset();
    return result;
}

namespace {
void finishWrite(HelixManager::ExecuteResult& result) {
    describeFailure(result);
    if (result.error != oErrNone) {
        SPDLOG_LOGGER_INFO(logger, "Error: {}", result.message);
    } else {
        SPDLOG_LOGGER_INFO(logger, "Success");
    }
}
} // namespace

HelixManager::ExecuteResult HelixManager::setUEI(const _operation_data& operation, unsigned value,
                                                 const RequestAnnounce& announce) {
    ExecuteResult result;
    auto client = claimClient(_private->pools, _private->mutex, operation, _requestWithdrawn,
                              _private->refusals, result, announce);
    if (!client) return result;
    {
        EntityClass entity;
        entity.init(client.get(), operation.command, operation.index);
        Corvanta::Helixwork::uei sent;
        switch (operation.valueType) {
        case 0: // a call: the value is not used
            break;
        case 1:
            sent.valueType = Corvanta::Helixwork::ueiTypeByte;
            sent.value.byteValue = value != 0 ? 1 : 0;
            break;
        case 2:
            sent.valueType = Corvanta::Helixwork::ueiTypeByte;
            sent.value.byteValue = static_cast<uint8_t>(value & 0xFF);
            break;
        case 3:
            sent.valueType = Corvanta::Helixwork::ueiTypeShort;
            sent.value.shortValue = static_cast<uint16_t>(value & 0xFFFF);
            break;
        case 4:
            sent.valueType = Corvanta::Helixwork::ueiTypeInt;
            sent.value.intValue = static_cast<uint32_t>(value);
            break;
        default:
            result.error = oErrUnknown;
            result.message = kIncorrectDataType;
            break;
        }
        if (result.error == oErrNone) {
            const auto subindex = subindexOf(operation);
            result.error = subindex ? entity.setUEI(operation.option, *subindex, &sent)
                                    : entity.setUEI(operation.option, &sent);
        }
    }
    client.reset();
    finishWrite(result);
    return result;
}

HelixManager::ExecuteResult HelixManager::setUEI(const _operation_data& operation,
                                                 const std::vector<uint8_t>& bytes, const RequestAnnounce& announce) {
    ExecuteResult result;
    if (operation.valueType < 5 || operation.valueType > 7) {
        result.error = oErrUnknown;
        result.message = kIncorrectDataType;
    } else if (subindexOf(operation)) {
        // A byte-array request carries no subindex: written without it, it would change another value.
        result.error = oErrParam;
        result.message = "Multibyte values take no extra argument.";
    } else if (bytes.size() > 23) {
        result.error = oErrIndexRange;
        result.message = "Multibyte payloads are limited to 23 bytes.";
    }
    // What the device is never sent takes no turn on it (a turn without an exchange would tell the
    // device's pace wrong); a device that is not there still says so first.
    if (result.error != oErrNone && _managePool_find(_private->pools, _private->mutex, operation.serialNumber)) {
        if (announce) announce();
        if (result.error != oErrIndexRange) finishWrite(result);
        return result;
    }
    auto client = claimClient(_private->pools, _private->mutex, operation, _requestWithdrawn,
                              _private->refusals, result, announce);
    if (!client || result.error != oErrNone) return result;
    {
        EntityClass entity;
        entity.init(client.get(), operation.command, operation.index);
        result.error = entity.setUEIBytes(operation.option, bytes.data(), bytes.size());
    }
    client.reset();
    finishWrite(result);
    return result;
}
