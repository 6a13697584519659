#pragma once
// The attach/detach poller: rescans USB for the maker's devices every period and tells a delegate which
// devices appeared and which went away since the last scan.

#include "discovery/oLinkSpec.h"
#include "support/oErr.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <vector>

class listSpecSetChangedProtocol {
public:
    virtual ~listSpecSetChangedProtocol() = default;
    // True when the device is served afterwards; a device refused here is offered again next scan.
    virtual bool gained(const linkSpec& spec) = 0;
    virtual void lost(const linkSpec& spec) = 0;
};

struct linkSpecDifferential {
    std::vector<linkSpec> gained;
    std::vector<linkSpec> lost;
};

// By serial number, then link type; no other field takes part.
bool operator<(const linkSpec& a, const linkSpec& b);

// Sorts both lists in place; gained = current minus known, lost = known minus current, both ascending.
linkSpecDifferential computeDifferential(std::vector<linkSpec>& current, std::vector<linkSpec>& known);

// One scan: oErrNone with devices, oErrNotFound with none, any other code when the scan failed.
using UsbDiscoveryFunction = std::function<oErr(std::list<linkSpec>* found)>;

// Runs on the caller's thread until `running` is found cleared, which is checked once per period, after
// the sleep and the scan that follows it.
void helixworkPoller(listSpecSetChangedProtocol& delegate, std::atomic<bool>& running,
                     std::chrono::milliseconds period);
// The same loop with another scan (tests).
void helixworkPoller(listSpecSetChangedProtocol& delegate, std::atomic<bool>& running,
                     std::chrono::milliseconds period, const UsbDiscoveryFunction& discover);
