#include "HelixManager/UsbHotplugEventGenerator.h"

#include "classes/Link.h"
#include "classes/oEtherConfig.h"
#include "discovery/oDiscovery.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Threading/PollerThreadSafe.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>

namespace {
std::shared_ptr<spdlog::logger> hotplugLogger =
    Corvanta::Logging::createLogger("UsbHotplugEventGenerator");

oErr discoverUsb(std::list<linkSpec>* found) {
    return Corvanta::Helixwork::Link::sDiscover(linkTypeUSB, found,
                                                Corvanta::Helixwork::oETHER_LOOPBACK_INTERFACE);
}
} // namespace

bool operator<(const linkSpec& a, const linkSpec& b) {
    if (a.serialNumber != b.serialNumber) return a.serialNumber < b.serialNumber;
    return static_cast<int32_t>(a.type) < static_cast<int32_t>(b.type);
}

linkSpecDifferential computeDifferential(std::vector<linkSpec>& current, std::vector<linkSpec>& known) {
    auto less = [](const linkSpec& a, const linkSpec& b) { return a < b; };
    std::sort(current.begin(), current.end(), less);
    std::sort(known.begin(), known.end(), less);
    linkSpecDifferential diff;
    std::set_difference(current.begin(), current.end(), known.begin(), known.end(),
                        std::back_inserter(diff.gained), less);
    std::set_difference(known.begin(), known.end(), current.begin(), current.end(),
                        std::back_inserter(diff.lost), less);
    return diff;
}

namespace {
// A device that is still attached but stale is lost now, so that the differential offers it again.
void dropStaleDevices(listSpecSetChangedProtocol& delegate, const std::vector<linkSpec>& current,
                      std::vector<linkSpec>& known) {
    for (auto it = known.begin(); it != known.end();) {
        const bool attached = std::any_of(current.begin(), current.end(),
                                          [&](const linkSpec& s) { return !(s < *it) && !(*it < s); });
        if (attached && delegate.stale(*it)) {
            SPDLOG_LOGGER_INFO(hotplugLogger,
                               "SN{:08X} no longer answers on the link opened for it: rebuilding",
                               it->serialNumber);
            delegate.lost(*it);
            it = known.erase(it);
        } else {
            ++it;
        }
    }
}

// Offers every gained device to the delegate, up to kConcurrentConnects at a time, and returns the ones
// it refused. Each connect waits on its own device most of the time (its USB link, its broker, its first
// answers), so devices that arrive together connect side by side instead of one after the other. Once
// the flag is cleared no further device is offered: a stop waits only for the connects under way.
std::vector<linkSpec> offerGainedDevices(listSpecSetChangedProtocol& delegate, const HotplugRunFlag& running,
                                         const std::vector<linkSpec>& gained) {
    std::mutex mutex;
    size_t next = 0; // the next device to offer, in ascending order
    std::vector<linkSpec> refused;
    auto offer = [&] {
        for (;;) {
            linkSpec spec;
            {
                std::lock_guard lock(mutex);
                if (next == gained.size() || !running.load()) return;
                spec = gained[next++];
            }
            SPDLOG_LOGGER_DEBUG(hotplugLogger, "Asking delegate to add SN{:08X}", spec.serialNumber);
            if (!delegate.gained(spec)) {
                std::lock_guard lock(mutex);
                refused.push_back(spec);
            }
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(gained.size(), kConcurrentConnects);
    for (size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back(offer);
        } catch (const std::system_error& e) {
            // Fewer at a time, not none: this thread offers the rest.
            SPDLOG_LOGGER_WARN(hotplugLogger, "Connecting {} devices at a time instead of {}: {}", i, wanted,
                               e.what());
            break;
        }
    }
    offer();
    for (auto& helper : helpers)
        helper.join();
    return refused;
}
} // namespace

bool HotplugRunFlag::load() const {
    std::lock_guard lock(_mutex);
    return _running;
}

HotplugRunFlag& HotplugRunFlag::operator=(bool running) {
    {
        std::lock_guard lock(_mutex);
        _running = running;
        // A start begins with a whole period, whatever was asked for before it.
        if (running) _scanRequested = false;
    }
    _changed.notify_all();
    return *this;
}

void HotplugRunFlag::requestScan() {
    {
        std::lock_guard lock(_mutex);
        _scanRequested = true;
    }
    _changed.notify_all();
}

HotplugRunFlag::Wake HotplugRunFlag::sleepFor(std::chrono::milliseconds period) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, period, [this] { return !_running || _scanRequested; });
    if (!_running) return Wake::stopped;
    if (!_scanRequested) return Wake::periodOver;
    _scanRequested = false;
    return Wake::scanRequested;
}

void helixworkPoller(listSpecSetChangedProtocol& delegate, HotplugRunFlag& running,
                     std::chrono::milliseconds period) {
    // One USB context for all the scans: making one reads every USB device of the computer again.
    struct HeldUsbContext {
        HeldUsbContext() { oDiscovery_HoldUsbContext(); }
        ~HeldUsbContext() { oDiscovery_ReleaseUsbContext(); }
    } held;
    helixworkPoller(delegate, running, period, discoverUsb);
}

void helixworkPoller(listSpecSetChangedProtocol& delegate, HotplugRunFlag& running,
                     std::chrono::milliseconds period, const UsbDiscoveryFunction& discover) {
    SPDLOG_LOGGER_INFO(hotplugLogger, "Started");
    period = effectivePollingPeriod(period, *hotplugLogger);
    std::vector<linkSpec> known;
    for (;;) {
        const HotplugRunFlag::Wake wake = running.sleepFor(period);
        if (wake == HotplugRunFlag::Wake::stopped) break;
        if (wake == HotplugRunFlag::Wake::scanRequested)
            SPDLOG_LOGGER_DEBUG(hotplugLogger,
                                "Scanning before the period is over: a device is ready to join");
        std::list<linkSpec> found;
        const oErr e = discover(&found);
        if (e != oErrNone && e != oErrNotFound) continue;
        if (e == oErrNotFound) found.clear();

        std::vector<linkSpec> current(found.begin(), found.end());
        dropStaleDevices(delegate, current, known);
        linkSpecDifferential diff = computeDifferential(current, known);

        const std::vector<linkSpec> failed = offerGainedDevices(delegate, running, diff.gained);
        if (!running.load()) break; // devices not offered yet must not count as known
        for (const linkSpec& spec : diff.lost) {
            SPDLOG_LOGGER_DEBUG(hotplugLogger, "Asking delegate to lose SN{:08X}", spec.serialNumber);
            delegate.lost(spec);
        }
        // Not known, so offered again next time, and never reported lost.
        for (const linkSpec& spec : failed) {
            auto it = std::find_if(current.begin(), current.end(),
                                   [&](const linkSpec& s) { return s.serialNumber == spec.serialNumber; });
            if (it != current.end()) current.erase(it);
        }
        known = std::move(current);
    }
    SPDLOG_LOGGER_INFO(hotplugLogger, "Exited");
}
