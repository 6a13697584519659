#pragma once
// The device-state poller: every period it reads all attached supported hubs in parallel, each over a
// claimed client module of its pool, and caches a snapshot of those that answered in time. The
// device-state endpoint answers from that cache and never waits for a device.

#include "HelixManager/HelixManager.h"
#include "HelixworkSupplementary/CorvantaDevicesState.h"
#include "HelixworkSupplementary/Version.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/Threading/PollerThreadSafe.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include <boost/variant.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class CorvDevicesStatePoller {
public:
    using Result = boost::variant<EndpointBinder::V1::Error, CorvantaDevicesState>;

    // The longest a cycle waits for one hub before leaving it out of the snapshot, unless the
    // configuration sets another (pollingRates.corvantaDevicesStateLimit).
    static constexpr std::chrono::seconds _kWorktimeKillThreshold{5};
    // A wait this long or longer is logged as a warning.
    static constexpr std::chrono::milliseconds _kWorktimeComplaintThreshold{200};

    // Runs the first cycle on the calling thread, then polls every pollingRates.corvantaDevicesState ms.
    CorvDevicesStatePoller(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config,
                           const std::shared_ptr<HelixManager>& manager);
    virtual ~CorvDevicesStatePoller();
    CorvDevicesStatePoller(const CorvDevicesStatePoller&) = delete;
    CorvDevicesStatePoller& operator=(const CorvDevicesStatePoller&) = delete;

    // The last published snapshot; no device I/O, never waits for a cycle.
    Result getCorvDevicesStateCached();
    // The same snapshot where it is kept, with the version that tells when a cycle published a new one.
    const GetterSetterThreadSafe<Result>& cachedResult() const { return poller.value; }

    // One cycle: the poller's work.
    Result getCorvDevicesState();

    // The service is stopping: no cycle begins any more, and the hub reads of a cycle in progress give up
    // before their next exchange, so that cycle ends within about one exchange and publishes nothing (the
    // last snapshot stays cached). Does not wait; the destructor joins.
    void stopPolling();

    // The current UTC time, e.g. 2024-03-05T07:08:09.045Z.
    static std::string _getISO8601Time();

    std::thread::id pollerThreadId() const { return poller.get_id(); }

private:
    std::shared_ptr<HelixManager> manager;
    std::atomic<uint32_t> sequence;
    // The longest a cycle waits for one hub's read.
    std::chrono::milliseconds readLimit;
    HelixworkSupplementary::Version helixworkVersion;
    // Set by stopPolling; the hub reads look at it between exchanges.
    std::atomic<bool> stopping{false};
    // Last: its first cycle runs while it is built and uses every member above.
    PollerThreadSafe<Result> poller;
};
