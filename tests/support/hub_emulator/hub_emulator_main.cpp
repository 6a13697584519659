// hub-emulator: serves emulated hubs over TCP on loopback addresses, for manual runs and benchmarks.
//
//   hub-emulator [--heartbeat MS] [--delay MS] --hub MODEL[,SERIAL[,ADDRESS[,PORT]]] ...
//
// MODEL is 17, 19 or 24; SERIAL is hexadecimal; ADDRESS defaults to 127.0.0.1 and PORT to a free
// one. One line per hub tells where it listens. Runs until SIGINT or SIGTERM.

#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct HubArg {
    uint8_t model = 0;
    std::optional<uint32_t> serial;
    std::string address = "127.0.0.1";
    uint16_t port = 0;
};

bool parseHub(const std::string& text, HubArg& out) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    for (std::string part; std::getline(ss, part, ',');)
        parts.push_back(part);
    // More than four fields is refused rather than ignored.
    if (parts.empty() || parts.size() > 4) return false;
    try {
        // Whether the model has a profile is only checked later, in main.
        out.model = static_cast<uint8_t>(std::stoul(parts[0]));
        // An empty serial field leaves serial unset, so the profile's own default is used.
        if (parts.size() > 1 && !parts[1].empty())
            out.serial = static_cast<uint32_t>(std::stoul(parts[1], nullptr, 16));
        if (parts.size() > 2 && !parts[2].empty()) out.address = parts[2];
        if (parts.size() > 3) {
            unsigned long port = std::stoul(parts[3]);
            // stoul accepts values above 65535, so the range is checked before narrowing to 16
            // bits.
            if (port > 65535) return false;
            out.port = static_cast<uint16_t>(port);
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: hub-emulator [--heartbeat MS] [--delay MS] --hub MODEL[,SERIAL[,ADDRESS[,PORT]]] ...\n"
        "  MODEL 17, 19 or 24; SERIAL hexadecimal; ADDRESS in 127.0.0.0/8\n");
    return 2;
}

// The whole text must be a decimal number of at least 0: "250" passes, "250ms" and "-1" fail.
bool parseMs(const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end && *end == 0 && out >= 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<HubArg> hubs;
    long heartbeatMs = 0, delayMs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every option takes a value, so an option in the last position is an error.
        if (i + 1 >= argc) return usage();
        if (arg == "--hub") {
            HubArg hub;
            if (!parseHub(argv[++i], hub)) return usage();
            hubs.push_back(hub);
        } else if (arg == "--heartbeat") {
            if (!parseMs(argv[++i], heartbeatMs)) return usage();
        } else if (arg == "--delay") {
            if (!parseMs(argv[++i], delayMs)) return usage();
        } else {
            return usage();
        }
    }
    if (hubs.empty()) return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocking the signals before any server thread starts means every thread inherits the mask
    // and only sigwait below receives SIGINT or SIGTERM.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // threads started below inherit the mask

    std::vector<std::unique_ptr<hubemu::HubEmulator>> emulators;
    std::vector<std::unique_ptr<hubemu::TcpHubServer>> servers;
    for (const HubArg& hub : hubs) {
        auto profile = hubemu::HubProfile::forModel(hub.model, hub.serial);
        if (!profile) {
            std::fprintf(stderr, "hub-emulator: no profile for model %u\n", hub.model);
            return 2;
        }
        auto emulator = std::make_unique<hubemu::HubEmulator>(*profile);
        emulator->setHeartbeatInterval(std::chrono::milliseconds(heartbeatMs));
        // The same reply delay and heartbeat interval apply to every hub.
        emulator->changeFaults([&](hubemu::Faults& f) { f.replyDelay = std::chrono::milliseconds(delayMs); });
        auto server = std::make_unique<hubemu::TcpHubServer>(*emulator, hub.address, hub.port);
        std::string error;
        if (!server->start(&error)) {
            std::fprintf(stderr, "hub-emulator: %s:%u: %s\n", hub.address.c_str(), hub.port, error.c_str());
            return 1;
        }
        // Printed after start(), so the port shown is the one actually bound even when 0 was asked
        // for; the flush makes the line visible at once when stdout is a pipe.
        std::printf("hub model=%u serial=%08X module=%u listening=%s:%u\n", profile->model,
                    profile->serialNumber, profile->moduleAddress, server->address().c_str(), server->port());
        std::fflush(stdout);
        emulators.push_back(std::move(emulator));
        servers.push_back(std::move(server));
    }

    int received = 0;
    // Blocks here until SIGINT or SIGTERM arrives.
    sigwait(&signals, &received);
    // Clearing destroys each server, whose destructor stops it and joins its thread, while the
    // emulators it refers to are still alive.
    servers.clear();
    return 0;
}
