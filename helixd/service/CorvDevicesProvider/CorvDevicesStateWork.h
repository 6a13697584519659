#pragma once
// Reading one supported hub into a device-state record, value by value through the entity adapters.
// A value the hub does not implement stays at its default; any other error code ends the read of the
// hub with that code. Each value read is retried once after a timeout.

#include "HelixworkSupplementary/CorvantaDevicesState.h"
#include "HelixworkSupplementary/ModuleType.h"
#include "module/Module.h"
#include "module/PortClass.h"
#include "software-common/Utilities/OErrNames.h" // oErr results print and encode by name
#include "support/oErr.h"

#include <boost/variant.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Called before each exchange of a read with the hub (each try of a value read), with the number of
// exchanges the read has left counting this one, as far as it knows: the exchange holds what it returns
// until it has ended, the device's turn, so that the read's exchanges take their place among the hub's
// other requests. An empty result gives the read up with oErrCancel.
using HubExchangeTurn = std::function<std::shared_ptr<void>(size_t left)>;

// The exchanges a whole read of a hub of that model takes, without retries: identity and firmware, the
// details, the port count and every port of the model's table.
size_t hubStateExchanges(ModuleType model);

// The whole hub: identity and firmware always; name, upstream port and ports only from firmware 2.10 on
// (and below 3). Any port that fails fails the hub. Once *stop is set (the service is stopping), the read
// gives up before its next exchange with oErrCancel. Without a turn function the exchanges take no turns.
// `expected` is the model the hub is thought to be, for the exchanges the read plans with until it knows.
boost::variant<oErr, CorvantaDeviceState> getCorvantaDeviceState(Corvanta::Helixwork::Module& module,
                                                                 const std::atomic<bool>* stop = nullptr,
                                                                 const HubExchangeTurn& turn = {},
                                                                 ModuleType expected = ModuleType::Starling);

// One port of a hub of that model; the model decides the port's front-panel name and possible roles.
boost::variant<oErr, PortState> getCorvantaPortState(ModuleType model, Corvanta::Helixwork::PortClass& port,
                                                     const std::atomic<bool>* stop = nullptr,
                                                     const HubExchangeTurn& turn = {});

namespace CorvDevicesStateWorkDetail {

void logFirstTimeoutStrike(std::chrono::milliseconds sinceStart);
void logSecondTimeoutStrike(std::chrono::milliseconds sinceStart);

template <class Result> bool isTimeout(const Result& result) {
    const oErr* code = boost::get<oErr>(&result);
    return code != nullptr && *code == oErrTimeout;
}

} // namespace CorvDevicesStateWorkDetail

// Calls fn(args...) and, when that gives oErrTimeout, once more; returns the last result. With a stop
// flag that is set, fn is not called (again): the result is then oErrCancel, or the first timeout.
template <class Fn, class... Args>
auto retryOnceOnTimeoutUnlessStopped(const std::atomic<bool>* stop, Fn&& fn, Args&&... args)
    -> decltype(fn(args...)) {
    using namespace CorvDevicesStateWorkDetail;
    using Result = decltype(fn(args...));
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    if (stopped()) return Result(oErrCancel);
    const auto start = std::chrono::steady_clock::now();
    const auto sinceStart = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    };
    auto result = fn(args...);
    if (!isTimeout(result) || stopped()) return result;
    logFirstTimeoutStrike(sinceStart());
    result = fn(args...);
    if (isTimeout(result)) logSecondTimeoutStrike(sinceStart());
    return result;
}

template <class Fn, class... Args> auto retryOnceOnTimeout(Fn&& fn, Args&&... args) -> decltype(fn(args...)) {
    return retryOnceOnTimeoutUnlessStopped(nullptr, std::forward<Fn>(fn), std::forward<Args>(args)...);
}
