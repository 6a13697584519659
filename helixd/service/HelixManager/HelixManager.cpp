#include "HelixManager/HelixManager.h"

#include "HelixManager/GetUeiAuto.h"
#include "HelixManager/HelixPool.h"
#include "module/EntityClass.h"
#include "software-common/Logging/LoggerRegistry.h"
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

std::string noDeviceMessage(uint32_t serialNumber) {
    return fmt::format("No device found with serial number 0x{:08X}", serialNumber);
}

// A claimed client of the operation's device. None: the result says so (a connection error naming the
// serial number), and the caller returns it.
template <class Result>
std::shared_ptr<Module> claimClient(HelixPools& pools, std::mutex& mutex, const _operation_data& operation,
                                    Result& result) {
    auto client = _managePool_getDevice(pools, mutex, operation.serialNumber);
    if (!client) {
        result.error = oErrConnection;
        result.message = noDeviceMessage(operation.serialNumber);
        SPDLOG_LOGGER_INFO(logger, "Error: {}", result.message);
    }
    return client;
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
    HelixPools pools;
    std::mutex mutex;
};

HelixManager::HelixManager(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config)
    : _running(true), _private(std::make_unique<PrivateHelixManager>()), _config(config) {}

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
    _thread = std::make_unique<std::thread>([this, period] { helixworkPoller(*this, _running, period); });
}

void HelixManager::stop() {
    SPDLOG_LOGGER_INFO(logger, "Stopping");
    if (!_thread || !_thread->joinable()) return;
    _running = false;
    _thread->join();
    SPDLOG_LOGGER_INFO(logger, "Stopped");
    _thread.reset();
}

bool HelixManager::gained(const linkSpec& spec) {
    try {
        _managePool_newDevice(_private->pools, _private->mutex, spec);
    } catch (const CorvException& e) {
        SPDLOG_LOGGER_ERROR(logger, "Exception in _managePool_newDevice: {}", e.code);
        return false;
    }
    return true;
}

void HelixManager::lost(const linkSpec& spec) {
    _managePool_lostDevice(_private->pools, _private->mutex, spec);
}

std::vector<Helixd::HelixManager::deviceDetails> HelixManager::getAvailableDevices() {
    std::lock_guard lock(_private->mutex);
    std::vector<Helixd::HelixManager::deviceDetails> devices;
    devices.reserve(_private->pools.size());
    for (const auto& pool : _private->pools)
        devices.push_back({pool->spec});
    return devices;
}

std::shared_ptr<Module> HelixManager::getModuleBySerialNumber(unsigned serialNumber) {
    auto client = _managePool_getDevice(_private->pools, _private->mutex, serialNumber);
    if (!client) SPDLOG_LOGGER_WARN(logger, "Failed to get device {:08X} from pool", serialNumber);
    return client;
}

HelixManager::ExecuteResult_t HelixManager::getUEI(const _operation_data& operation) {
    ExecuteResult_t result;
    SPDLOG_LOGGER_INFO(logger, "");
    auto client = claimClient(_private->pools, _private->mutex, operation, result);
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

HelixManager::ExecuteResult HelixManager::setUEI(const _operation_data& operation, unsigned value) {
    ExecuteResult result;
    SPDLOG_LOGGER_INFO(logger, "");
    auto client = claimClient(_private->pools, _private->mutex, operation, result);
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
                                                 const std::vector<uint8_t>& bytes) {
    ExecuteResult result;
    SPDLOG_LOGGER_INFO(logger, "");
    auto client = claimClient(_private->pools, _private->mutex, operation, result);
    if (!client) return result;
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
        return result;
    } else {
        EntityClass entity;
        entity.init(client.get(), operation.command, operation.index);
        result.error = entity.setUEIBytes(operation.option, bytes.data(), bytes.size());
    }
    client.reset();
    finishWrite(result);
    return result;
}
