#pragma once
// The attach/detach poller: rescans USB for the maker's devices every period and tells a delegate which
// devices appeared and which went away since the last scan.

#include "discovery/oLinkSpec.h"
#include "support/oErr.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

class listSpecSetChangedProtocol {
public:
    virtual ~listSpecSetChangedProtocol() = default;
    // True when the device is served afterwards; a device refused here is offered again next scan.
    virtual bool gained(const linkSpec& spec) = 0;
    virtual void lost(const linkSpec& spec) = 0;
    // True when a served device that is still attached can no longer be reached through what was opened
    // for it (it was plugged in again or rebooted since): it is then lost and offered again.
    virtual bool stale(const linkSpec&) { return false; }
};

struct linkSpecDifferential {
    std::vector<linkSpec> gained;
    std::vector<linkSpec> lost;
};

// By serial number, then link type; no other field takes part.
bool operator<(const linkSpec& a, const linkSpec& b);

// Sorts both lists in place; gained = current minus known, lost = known minus current, both ascending.
linkSpecDifferential computeDifferential(std::vector<linkSpec>& current, std::vector<linkSpec>& known);

// Whether the attach/detach poller runs. Clearing it wakes the poller's sleep at once, so a stop waits at
// most for a scan in progress, never for a whole period. A scan can also be asked for before the period
// is over (a device that was refused is ready to join now).
class HotplugRunFlag {
public:
    enum class Wake {
        stopped,      // the flag was cleared
        periodOver,   // the period has passed
        scanRequested // requestScan was called since the last sleep began
    };

    explicit HotplugRunFlag(bool running = true) : _running(running) {}
    HotplugRunFlag(const HotplugRunFlag&) = delete;
    HotplugRunFlag& operator=(const HotplugRunFlag&) = delete;

    bool load() const;
    HotplugRunFlag& operator=(bool running);
    // Ends the current sleep (or the next one, when the poller is scanning now) at once.
    void requestScan();
    // Sleeps for the period, until the flag is cleared, or until a scan is requested.
    Wake sleepFor(std::chrono::milliseconds period);

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _running;
    bool _scanRequested = false;
};

// Devices found in one scan are offered to the delegate this many at a time.
constexpr size_t kConcurrentConnects = 8;

// One scan: oErrNone with devices, oErrNotFound with none, any other code when the scan failed.
using UsbDiscoveryFunction = std::function<oErr(std::list<linkSpec>* found)>;

// Runs on the caller's thread until `running` is cleared: a sleep of one period (cut short when a scan is
// requested), then a scan, and again.
// A period shorter than the pollers' minimum runs at the minimum (with one warning). The devices a scan
// gained are offered to the delegate side by side (gained may run on several threads at once), then
// the lost ones one by one; a stop waits for the offers under way and makes no more.
void helixworkPoller(listSpecSetChangedProtocol& delegate, HotplugRunFlag& running,
                     std::chrono::milliseconds period);
// The same loop with another scan (tests).
void helixworkPoller(listSpecSetChangedProtocol& delegate, HotplugRunFlag& running,
                     std::chrono::milliseconds period, const UsbDiscoveryFunction& discover);
