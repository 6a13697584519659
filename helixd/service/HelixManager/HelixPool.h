#pragma once
// The links to one attached device: its one USB connection, opened as a server module whose local broker
// also serves network clients, and a small set of client modules connected to that broker over loopback.
//
// Each device has a waiting line of its own, bounded by time: the device gets one exchange at a time, and
// a request waits in the service for its turn, never at the device, so that once it reaches the device it
// has the whole of its answer time there. (While the device answers quickly, two turns run at once: the
// second waits at the device's broker a few milliseconds at most, and the way to and from the device is
// never idle.) A request is let into the line only while its expected wait (the turns ahead of it
// times the device's recent turn length) fits the longest wait; it leaves the line as busy when that
// runs out, and as withdrawn when its caller gives it up. A silent device therefore holds only a few
// waiting requests, a quick one many, and work piling up on one device never holds up another device's
// requests. Hub-state reads have a small share of clients of their own and take the device's turns for
// their exchanges too, ahead of waiting requests but at most every few turns. A client serves one claim
// at a time; clients are reused in creation order, so the ones made for a burst fall idle and are closed
// after the idle time (by the manager's reaper, never on a request's thread).

#include "HelixManager/HelixPoolShare.h"
#include "discovery/oLinkSpec.h"
#include "module/Module.h"
#include "support/oErr.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A claim on a device: the client while the caller holds the pointer (releasing it gives the turn back),
// or why there is none.
struct HelixPoolClaim {
    enum class Outcome {
        claimed,
        noDevice,     // the device is gone (its pool was closed or its USB link failed)
        busy,         // the turns ahead could not all end within the wait, or the wait for a turn ran out
        notConnected, // no client could be connected to the device's broker (error holds the code)
        withdrawn     // the caller gave the request up (its client left) before it reached the device
    };
    Outcome outcome = Outcome::noDevice;
    std::shared_ptr<Corvanta::Helixwork::Module> client;
    oErr error = oErrNone;
};

class _HelixPool : public std::enable_shared_from_this<_HelixPool> {
public:
    // Makes the server module; nothing connects until _initPool.
    explicit _HelixPool(const linkSpec& spec, HelixPoolShare share = {});
    // Closes the clients, then the server's USB link and broker. Runs where the last holder lets go:
    // the manager's reaper, or (when the manager goes) its owner.
    ~_HelixPool();
    _HelixPool(const _HelixPool&) = delete;
    _HelixPool& operator=(const _HelixPool&) = delete;

    // Connects the server; throws CorvException with the link library's code on failure.
    void _initPool();
    // A request's turn on the device with a client for it. Without a turn free it waits in the line, if
    // the turns ahead can end within the longest wait (busy at once otherwise), until its turn comes or
    // that wait runs out (busy). A request that withdrawn() says was given up takes no turn: it leaves
    // the line, and a turn handed to it goes on to the next in line.
    HelixPoolClaim _claimForRequest(const std::function<bool()>& withdrawn = {});
    // A client for a hub-state read, from the readers' share; never waits. Empty when that share is full,
    // the device is gone or no client could be connected. The read takes a turn for each exchange.
    std::shared_ptr<Corvanta::Helixwork::Module> _claimForReader();
    // A turn on the device for one exchange of a hub-state read, held while the result is kept: ahead of
    // the requests waiting, unless reads took a turn within the last few. Waits as long as it takes;
    // empty when the device is gone or givenUp() says the read was given up.
    std::shared_ptr<void> _takeReaderTurn(const std::function<bool()>& givenUp = {});
    // A new client connected to the server's broker, not yet in the pool; empty on failure (with the
    // code in error).
    std::shared_ptr<Corvanta::Helixwork::Module> _createClient(oErr* error = nullptr);
    // Takes out of the pool, for the caller to close, the clients unused for the idle time and the ones
    // whose link has failed.
    std::vector<std::shared_ptr<Corvanta::Helixwork::Module>> _takeIdleClients();
    // The device went away: no more claims, and requests waiting for a turn end at once.
    void close();
    // The device link behind the server failed (the device went away, was plugged in again or
    // rebooted): the pool can no longer reach it.
    bool deviceFailed();
    // Clients in the pool, claimed or not.
    size_t clientCount();

    std::unique_ptr<Corvanta::Helixwork::Module> server;
    linkSpec spec; // its module field holds the address the device reported once connected
    // Guards the server's connect and the share below; never held across a device exchange or a client's
    // connect, except the server's connect.
    std::mutex mutex;
    // Set once the server has connected; spec does not change after that.
    std::atomic<bool> connected;

private:
    struct Client {
        std::shared_ptr<Corvanta::Helixwork::Module> module;
        bool claimed = false;
        std::chrono::steady_clock::time_point lastUsed;
    };
    class Holder;
    using Clock = std::chrono::steady_clock;
    struct Turn {
        Clock::time_point began; // once its client was ready
        bool counted = true;     // its length tells the device's pace (not so a new client's first)
    };
    using Turns = std::list<Turn>;
    struct Waiter {
        bool reader = false;
        bool granted = false; // the turn was handed to it
        Turns::iterator turn; // once granted
        std::condition_variable wake;
    };
    using Waiters = std::list<Waiter*>;

    // A turn on the device, now (under the mutex).
    Turns::iterator _beginTurn(bool reader);
    // Waits in the line until the turn is granted (true), or the device goes, givenUp() says so or the
    // deadline passes (false: out of the line). Under the mutex.
    bool _awaitTurn(std::unique_lock<std::mutex>& lock, Waiter& waiter, Waiters::iterator place,
                    const std::function<bool()>& givenUp, std::optional<Clock::time_point> deadline);
    // Ends a turn; one that reached the device counts towards the recent turn length. Hands the free
    // turns on to the line and wakes it.
    void _endTurn(Turns::iterator turn, bool reachedDevice);
    // Grants the free turns to the line: a waiting reader first unless reads took a turn within the last
    // few while requests waited, else the first request (under the mutex).
    void _grantTurns(Clock::time_point now);
    // Turns at once: two on a device that has answered quickly lately, else one (under the mutex).
    size_t _turnsAtOnce(Clock::time_point now) const;
    // The recent length of a turn: the lower median of the last few, so that a turn held up once (a
    // client's first exchange, a busy moment of the computer) does not count; zero before the first.
    Clock::duration _turnLength() const;
    // How long a newcomer would wait for its turn behind the turns running and the line (under the mutex).
    Clock::duration _expectedWait(Clock::time_point now) const;

    // A client for a request's turn or a read, already counted: an unclaimed client (the first in
    // creation order), or a new one connected with no lock held. Empty (turn given back) on failure.
    // A reader's claim has no turn: its exchanges take theirs one by one.
    HelixPoolClaim _takeClient(bool reader, std::optional<Turns::iterator> turn);
    // Gives the client, and the turn if it holds one, back (called when the last copy of a claim goes).
    void _release(const std::shared_ptr<Corvanta::Helixwork::Module>& module, bool reader,
                  std::optional<Turns::iterator> turn);

    HelixPoolShare _share;
    std::vector<Client> _clients; // creation order
    // Clients whose link failed, taken out of use; closed with the next idle sweep.
    std::vector<std::shared_ptr<Corvanta::Helixwork::Module>> _closing;
    Turns _turns;     // the turns running on the device
    Waiters _waiters; // requests and reads waiting for a turn, in arrival order
    size_t _requestsWaiting = 0;
    size_t _readers = 0; // clients claimed by hub-state reads
    // Request turns granted since a read's last turn.
    size_t _requestTurnsSinceRead = 0;
    // The lengths of the last turns that reached the device, oldest overwritten first.
    std::array<Clock::duration, 8> _lengths{};
    size_t _lengthCount = 0;
    Clock::duration _lastLength{0};
    bool _closed = false;
};

using HelixPools = std::vector<std::shared_ptr<_HelixPool>>;

// Pool management. The manager mutex guards the pools vector only: no device is connected while it is
// held, so a device that is slow to connect or answer delays only its own requests.
// The vector is kept in ascending serial order.
// Adds a pool for a device without one. The pool is listed at once as connecting (a claim on the
// device, which no request can use yet), connects with no lock held and is dropped again when that
// fails: then CorvException with the link library's code. True when the device is served afterwards,
// false when another call is still connecting it.
bool _managePool_newDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec,
                           const HelixPoolShare& share = {});
// Takes the device's pool out of the vector and returns it (the caller closes it off the lock); empty
// when there was none.
std::shared_ptr<_HelixPool> _managePool_lostDevice(HelixPools& pools, std::mutex& managerMutex,
                                                   const linkSpec& spec);
// A request's claim on the connected device with that serial number (noDevice when there is none).
HelixPoolClaim _managePool_getDevice(HelixPools& pools, std::mutex& managerMutex, uint32_t serialNumber,
                                     const std::function<bool()>& withdrawn = {});
// The connected pool of that serial number, or empty.
std::shared_ptr<_HelixPool> _managePool_find(HelixPools& pools, std::mutex& managerMutex, uint32_t serialNumber);
