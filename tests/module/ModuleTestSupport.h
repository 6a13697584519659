#pragma once
// Shared pieces of the module tests: an emulated hub on a loopback TCP port, specifiers for it, and a
// bounded wait.

#include "discovery/oLinkSpec.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <thread>

namespace moduletest {

inline uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

inline linkSpec tcpSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ipAddress = loopback();
    spec.port = port;
    return spec;
}

inline linkSpec clientSpec(uint16_t port, uint32_t serial = 0, uint8_t model = 0) {
    linkSpec spec{};
    spec.type = linkTypeOEther;
    spec.serialNumber = serial;
    spec.model = model;
    spec.ipAddress = loopback();
    spec.port = port;
    return spec;
}

// An emulated hub served on 127.0.0.1.
struct TcpHub {
    hubemu::HubEmulator emulator;
    hubemu::TcpHubServer server;

    explicit TcpHub(hubemu::HubProfile profile) : emulator(std::move(profile)), server(emulator) {}
    bool start() { return server.start(); }
    linkSpec spec() const { return tcpSpec(server.port()); }
};

// Polls the condition until it holds or a generous deadline (20 s, for loaded sanitizer runs) passes.
template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace moduletest
