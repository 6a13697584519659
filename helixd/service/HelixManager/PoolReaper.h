#pragma once
// Closes what the device manager no longer needs, on a thread of its own: the pools of devices that went
// away, once no request holds them any more, and whatever the owner's periodic sweep finds (clients left
// idle too long). Closing a link joins its threads and closes its sockets; done here, it never runs under
// the manager's mutex nor on a request's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class _HelixPool;

// Drops the last hold on each of the links (modules, pools) side by side, each on a thread of its own, and
// returns once all have closed. Closing a link waits up to about a second for its reader thread (neither a
// USB transfer nor a broker client's read wakes for a stop), so a set of links closes in about the time
// of one. When no thread can be made they close in turn.
void closeSideBySide(std::vector<std::shared_ptr<void>> links);

class PoolReaper {
public:
    // Told the serial numbers of retired pools that have closed while a device of that serial number
    // waited for them (see retiring); called on the thread that closed them, with no lock held.
    using AwaitedClosed = std::function<void(const std::vector<uint32_t>& serialNumbers)>;

    // sweep runs on the reaper's thread about every sweepPeriod while the reaper runs.
    PoolReaper(std::function<void()> sweep, std::chrono::milliseconds sweepPeriod,
               AwaitedClosed awaitedClosed = {});
    // Stops; a pool that a request still holds then goes with its last holder.
    ~PoolReaper();
    PoolReaper(const PoolReaper&) = delete;
    PoolReaper& operator=(const PoolReaper&) = delete;

    void start();
    // Ends the thread and closes every retired pool that nobody holds, on the caller's thread. Without
    // the thread, retire and retiring close such pools on their caller's thread.
    void stop();

    // The pool is closed on the reaper's thread once the reaper is its only holder. There is at most one
    // retired pool per device that went away, so this list stays as small as the set of devices.
    void retire(std::shared_ptr<_HelixPool> pool);
    // Whether a retired pool of that serial number still exists or is closing: its USB link may still be
    // open, so no new pool can open the device yet. When it does, the device waits for it: awaitedClosed
    // is told once it has closed, so the device can join then instead of some scans later.
    bool retiring(uint32_t serialNumber);

private:
    void run();
    // Closes the retired pools that only the reaper holds, side by side, with no lock held.
    void closeUnheld();

    // Whether a retired or closing pool of that serial number is left (under the mutex).
    bool retiringLocked(uint32_t serialNumber) const;

    std::function<void()> _sweep;
    std::chrono::milliseconds _sweepPeriod;
    AwaitedClosed _awaitedClosed;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::shared_ptr<_HelixPool>> _retired;
    std::vector<uint32_t> _closing; // serial numbers of the pools closing now
    std::vector<uint32_t> _awaited; // serial numbers of devices that wait for their retired pool to close
    bool _running = false;
    std::thread _thread;
};
