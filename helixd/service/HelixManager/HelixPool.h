#pragma once
// The links to one attached device: its one USB connection, opened as a server module whose local broker
// also serves network clients, and client modules connected to that broker over loopback. A client that
// only the pool holds (use count 1) is free; holding its shared pointer is the claim.

#include "discovery/oLinkSpec.h"
#include "module/Module.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class _HelixPool {
public:
    // Makes the server module; nothing connects until _initPool.
    explicit _HelixPool(const linkSpec& spec);
    // Drops the clients (a client still claimed lives on with its holder), then closes the server's USB
    // link and broker.
    ~_HelixPool();
    _HelixPool(const _HelixPool&) = delete;
    _HelixPool& operator=(const _HelixPool&) = delete;

    // Connects the server; throws CorvException with the link library's code on failure.
    void _initPool();
    // The first free client, else a new one; empty when none could be made. Claims are serialised by
    // the pool mutex; a new client connects with no lock held.
    std::shared_ptr<Corvanta::Helixwork::Module> _getFreeClient();
    // A new client connected to the server's broker, not yet in the pool; empty on failure.
    std::shared_ptr<Corvanta::Helixwork::Module> _createClient();
    // The device link behind the server failed (the device went away, was plugged in again or
    // rebooted): the pool can no longer reach it.
    bool deviceFailed();

    std::unique_ptr<Corvanta::Helixwork::Module> server;
    std::vector<std::shared_ptr<Corvanta::Helixwork::Module>> clients;
    linkSpec spec; // its module field holds the address the device reported once connected
    std::mutex mutex;
    // Set once the server has connected; spec does not change after that.
    std::atomic<bool> connected;
};

using HelixPools = std::vector<std::shared_ptr<_HelixPool>>;

// Pool management. The manager mutex guards the pools vector only: no device is connected while it is
// held, so a device that is slow to connect or answer delays only its own requests.
// Adds a pool for a device without one. The pool is listed at once as connecting (a claim on the
// device, which no request can use yet), connects with no lock held and is dropped again when that
// fails: then CorvException with the link library's code. True when the device is served afterwards,
// false when another call is still connecting it.
bool _managePool_newDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec);
void _managePool_lostDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec);
// A claimed client of the connected device with that serial number, or empty.
std::shared_ptr<Corvanta::Helixwork::Module>
_managePool_getDevice(HelixPools& pools, std::mutex& managerMutex, uint32_t serialNumber);
// The connected pool of that serial number, or empty.
std::shared_ptr<_HelixPool> _managePool_find(HelixPools& pools, std::mutex& managerMutex, uint32_t serialNumber);
