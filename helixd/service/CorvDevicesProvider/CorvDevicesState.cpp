#include "CorvDevicesProvider/CorvDevicesState.h"

#include "CorvDevicesProvider/CorvDevicesStateWork.h"
#include "HelixworkSupplementary/ModuleType.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "support/oVersion.h"

#include <boost/optional.hpp>
#include <fmt/format.h>
#include <fmt/std.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <utility>
#include <vector>

static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("CorvDevicesState");

namespace {

// One hub's read, each exchange in a turn on the hub; given up before its next exchange once the service
// stops or the cycle has left it out. A read that cannot end within the cycle's limit at the hub's pace
// takes no turn and is left out (the device's line has said so once).
boost::optional<CorvantaDeviceState> readHub(const HelixManager::HubReader& reader, ModuleType model,
                                             const std::atomic<bool>& stopping,
                                             const std::atomic<bool>& leftOut, bool& late) {
    if (!reader.client) return boost::none;
    const std::function<bool()> givenUp = [&] { return stopping.load() || leftOut.load(); };
    const HubExchangeTurn turn = [&](size_t left) { return reader.takeTurn(left, givenUp); };
    auto result = getCorvantaDeviceState(*reader.client, &stopping, turn, model);
    if (auto* read = boost::get<CorvantaDeviceState>(&result)) return std::move(*read);
    late = reader.late && reader.late();
    return boost::none; // the reader has logged the code
}

struct HubRead {
    boost::optional<CorvantaDeviceState> state;
    bool late = false; // it could not end within the limit at the hub's pace
};

} // namespace

CorvDevicesStatePoller::CorvDevicesStatePoller(
    const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config,
    const std::shared_ptr<HelixManager>& manager)
    : manager(manager), sequence(0),
      readLimit(config->pollingRates.corvantaDevicesStateLimit > 0
                    ? std::chrono::milliseconds(config->pollingRates.corvantaDevicesStateLimit)
                    : std::chrono::milliseconds(_kWorktimeKillThreshold)),
      helixworkVersion(oVersion_GetMajor(), oVersion_GetMinor(), oVersion_GetPatch()),
      poller(
          std::chrono::milliseconds(config->pollingRates.corvantaDevicesState),
          [this] { return getCorvDevicesState(); }, defaultExceptionHandler) {
    SPDLOG_LOGGER_DEBUG(logger, "Started CorvDevicesState poller on thread {}", poller.get_id());
}

CorvDevicesStatePoller::~CorvDevicesStatePoller() = default;

void CorvDevicesStatePoller::stopPolling() {
    SPDLOG_LOGGER_DEBUG(logger, "Stopping the CorvDevicesState poller");
    stopping = true;
    poller.requestStop();
}

CorvDevicesStatePoller::Result CorvDevicesStatePoller::getCorvDevicesStateCached() {
    return poller.value.get();
}

std::string CorvDevicesStatePoller::_getISO8601Time() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch());
    const auto wholeSeconds = floor<seconds>(sinceEpoch);
    const auto millis = (sinceEpoch - wholeSeconds).count();
    const std::time_t t = static_cast<std::time_t>(wholeSeconds.count());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%FT%T.", &utc);
    return fmt::format("{}{:03}Z", std::string_view(text, length), millis);
}

CorvDevicesStatePoller::Result CorvDevicesStatePoller::getCorvDevicesState() {
    using namespace std::chrono;

    CorvantaDevicesState state;
    std::vector<Helixd::HelixManager::deviceDetails> devices = manager->getAvailableDevices();
    state.timestamp = _getISO8601Time();
    state.sequence = sequence++;
    state.helixworkVersion = helixworkVersion;

    std::erase_if(devices, [](const Helixd::HelixManager::deviceDetails& device) {
        return !isHelixdSupportedCorvantaHub(device.spec.model);
    });

    // Set for a read that this cycle has left out for being late: nobody takes its result, so it gives up
    // before its next exchange instead of taking the hub's turns from its requests, and holding up this
    // cycle, for as long again. Declared before the reads: their futures end them first.
    std::vector<std::atomic<bool>> leftOut(devices.size());
    // Each hub is read on a thread of its own. The futures block in their destructors until their reads
    // end, so a hub left out for being late still holds this cycle until its read has given up.
    std::vector<std::future<HubRead>> reads;
    reads.reserve(devices.size());
    // Every read must end by the limit from now: the cycle waits at least that long for each.
    const auto deadline = steady_clock::now() + readLimit;
    for (size_t i = 0; i < devices.size(); ++i) {
        SPDLOG_LOGGER_TRACE(logger, "SN: 0x{:08X}", devices[i].spec.serialNumber);
        const auto model = static_cast<ModuleType>(devices[i].spec.model);
        HelixManager::HubReader reader = manager->getHubReaderBySerialNumber(
            devices[i].spec.serialNumber, deadline, hubStateExchanges(model));
        // The tasks end before this cycle returns (see above), so they may look at the stop flag.
        reads.push_back(
            std::async(std::launch::async, [this, model, reader = std::move(reader), omitted = &leftOut[i]] {
                HubRead read;
                read.state = readHub(reader, model, stopping, *omitted, read.late);
                return read;
            }));
    }

    for (size_t i = 0; i < reads.size(); ++i) {
        const uint32_t serial = devices[i].spec.serialNumber;
        const auto start = steady_clock::now();
        const std::future_status status = reads[i].wait_for(readLimit);
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
        if (waited >= _kWorktimeComplaintThreshold) {
            SPDLOG_LOGGER_WARN(logger,
                               "Waited for SN({:08X}) for an unexpected time: {} milliseconds, threshold {} "
                               "milliseconds",
                               serial, waited.count(), _kWorktimeComplaintThreshold.count());
        }
        if (status != std::future_status::ready) {
            leftOut[i] = true;
            SPDLOG_LOGGER_ERROR(logger, "Omitting SN({:08X}) after waiting TOO LONG({} seconds).", serial,
                                std::chrono::duration<double>(readLimit).count());
            continue;
        }
        HubRead read = reads[i].get();
        if (!read.state) {
            // A read too slow for the limit is told once by the device's line, not every cycle.
            if (read.late)
                SPDLOG_LOGGER_DEBUG(logger, "Omitting SN({:08X}): its read cannot end in time", serial);
            else
                SPDLOG_LOGGER_ERROR(logger, "maybeDeviceState: false");
            continue;
        }
        state.corvantaDevices.push_back(std::move(*read.state));
    }
    return state;
}
