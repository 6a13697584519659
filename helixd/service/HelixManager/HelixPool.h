#pragma once
// The links to one attached device: its one USB connection, opened as a server module whose local broker
// also serves network clients, and client modules connected to that broker over loopback. A client that
// only the pool holds (use count 1) is free; holding its shared pointer is the claim.

#include "discovery/oLinkSpec.h"
#include "module/Module.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class _HelixPool {
public:
    // Connects the server (see _initPool); throws CorvException with the link library's code on failure.
    explicit _HelixPool(const linkSpec& spec);
    // Drops the clients (a client still claimed lives on with its holder), then closes the server's USB
    // link and broker.
    ~_HelixPool();
    _HelixPool(const _HelixPool&) = delete;
    _HelixPool& operator=(const _HelixPool&) = delete;

    void _initPool();
    // The first free client, else a new one; empty when none could be made. Called with the manager
    // mutex held, which serialises every claim.
    std::shared_ptr<Corvanta::Helixwork::Module> _getFreeClient();
    // Connects one more client to the server's broker.
    bool _createClient();

    std::unique_ptr<Corvanta::Helixwork::Module> server;
    std::vector<std::shared_ptr<Corvanta::Helixwork::Module>> clients;
    linkSpec spec; // its module field holds the address the device reported once connected
    std::mutex mutex;
    bool connected;
};

using HelixPools = std::vector<std::shared_ptr<_HelixPool>>;

// Pool management; each takes the manager mutex for the whole call.
// Adds a pool for a device without one; throws CorvException when the device cannot be connected.
void _managePool_newDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec);
void _managePool_lostDevice(HelixPools& pools, std::mutex& managerMutex, const linkSpec& spec);
// A claimed client of the device with that serial number, or empty.
std::shared_ptr<Corvanta::Helixwork::Module>
_managePool_getDevice(HelixPools& pools, std::mutex& managerMutex, uint32_t serialNumber);
