#pragma once
// The links to one attached device: its one USB connection, opened as a server module whose local broker
// also serves network clients, and a small set of client modules connected to that broker over loopback.
//
// Each device has a waiting line of its own (DeviceLine.h), which decides who may send the device an
// exchange now: requests and the exchanges of hub-state reads share the device's turns, each by its
// deadline. A request that could not have its turn within the longest wait is busy; a read that could not
// end within its cycle's limit takes no turn. Work piling up on one device never holds up another device's
// requests. A client serves one claim at a time; clients are reused in creation order, so the ones made
// for a burst fall idle and are closed after the idle time (by the manager's reaper, never on a request's
// thread).

#include "HelixManager/DeviceLine.h"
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
    // the line, and a turn handed to it goes on to the next in line. joined() is called once the request
    // is in the line or has its turn at once (never when it is refused at once).
    HelixPoolClaim _claimForRequest(const std::function<bool()>& withdrawn = {},
                                    const std::function<void()>& joined = {});
    // A client for a hub-state read, from the readers' share; never waits. Empty when that share is full,
    // the device is gone or no client could be connected. The read takes a turn for each exchange.
    std::shared_ptr<Corvanta::Helixwork::Module> _claimForReader();
    // A hub-state read's place in the device's line: it must end by `deadline`, in about `exchanges`.
    DeviceLine::Read _beginRead(DeviceLine::TimePoint deadline, size_t exchanges);
    // A turn on the device for the read's next exchange (`left`: it and those after it), held while the
    // result is kept: ahead of the requests waiting only when the read would not end in time otherwise.
    // Empty when the device is gone, givenUp() says the read was given up, or the read could not end by its
    // deadline at the device's pace (then *late is set).
    std::shared_ptr<void> _takeReaderTurn(DeviceLine::Read& read, size_t left,
                                          const std::function<bool()>& givenUp = {}, bool* late = nullptr);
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

    // A client for a request's turn or a read: an unclaimed client (the first in creation order), or a new
    // one connected with no lock held. A reader's claim has no turn: its exchanges take theirs one by one.
    // Empty on failure, and withdrawn when givenUp() says so once a new client has connected; the turn
    // is given back then, and whatever throws.
    HelixPoolClaim _takeClient(bool reader, DeviceLine::Turn turn, const std::function<bool()>& givenUp = {});
    // Gives the client back (called when the last copy of a claim goes; its turn ends after).
    void _release(const std::shared_ptr<Corvanta::Helixwork::Module>& module, bool reader);

    HelixPoolShare _share;
    std::shared_ptr<DeviceLine> _line;
    std::vector<Client> _clients; // creation order
    // Clients whose link failed, taken out of use; closed with the next idle sweep.
    std::vector<std::shared_ptr<Corvanta::Helixwork::Module>> _closing;
    size_t _readers = 0; // clients claimed by hub-state reads
    // Whether the last hub-state read was given up for not ending in time (told once each way).
    std::atomic<bool> _readsLate{false};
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
                                     const std::function<bool()>& withdrawn = {},
                                     const std::function<void()>& joined = {});
// The connected pool of that serial number, or empty.
std::shared_ptr<_HelixPool> _managePool_find(HelixPools& pools, std::mutex& managerMutex, uint32_t serialNumber);
