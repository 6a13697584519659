#pragma once
// The real service (helixd_service as a child process) for the service benchmarks: emulated hubs on
// faked USB devices of this process's faked USB tree, HTTP on a loopback port, the built-in polling
// periods, its home (and so its log) in a scratch folder; and the plain requests the benchmarks make.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../web_server/LoopbackHttpClient.h"
#include "ServiceProcess.h"
#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"

namespace benchservice {

using Clock = std::chrono::steady_clock;

// The build of the service that the benchmarks run now (the shared main sets it).
inline std::filesystem::path serviceExecutable;

inline std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

inline size_t entriesIn(const std::filesystem::path& folder) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// What a UEI reply says: a value, the device's busy refusal, or anything else.
enum class Outcome { value, busy, timeout, other };
inline Outcome outcomeOf(const std::string& reply) {
    if (reply.find("\"rawValue\"") != std::string::npos) return Outcome::value;
    if (reply.find("\"oErrBusy\"") != std::string::npos) return Outcome::busy;
    if (reply.find("\"oErrTimeout\"") != std::string::npos) return Outcome::timeout;
    return Outcome::other;
}

class BenchService {
public:
    struct Hub {
        std::unique_ptr<hubemu::HubEmulator> emu;
        std::shared_ptr<hubemu::HubUsbDevice> device;
    };

    BenchService() : _bed(std::make_unique<helix::usbmock::Testbed>()), _root(&_bed->addRootHub(1)) {}
    ~BenchService() { stop(); }
    BenchService(const BenchService&) = delete;
    BenchService& operator=(const BenchService&) = delete;

    // An emulated hub on the root hub's port; its port 1 "enabled" and "powerenabled" read as 1.
    Hub& plug(uint8_t model, uint32_t serial, uint8_t at) {
        Hub& hub = _hubs.emplace_back();
        hub.emu = std::make_unique<hubemu::HubEmulator>(*hubemu::HubProfile::forModel(model, serial));
        for (const uint8_t option : {5, 6})
            hub.emu->setValue({hubemu::kClassPort, option, 1}, hubemu::Value::u8(1), hubemu::kGetSet);
        hub.device = std::make_shared<hubemu::HubUsbDevice>(*hub.emu);
        _bed->addDevice(*_root, at, hubemu::usbSpecFor(hub.emu->profile()), hub.device);
        return hub;
    }

    // Starts that build of the service and waits until it runs.
    bool start(const std::filesystem::path& executable) {
        port = benchhttp::freePort();
        const std::string config = R"({"httpServer":{"enable":true,"address":"127.0.0.1","port":)" +
                                   std::to_string(port) +
                                   R"(},"httpsServer":{"enable":false,"address":"127.0.0.1","port":0}})";
        process = std::make_unique<servicetest::ServiceProcess>(
            _scratch.path(), std::vector<std::string>{"-d", config}, _bed->childEnvironment(), executable);
        return process->start() && process->waitUntilRunning();
    }

    // Whether the path is read with a value within 60 s (the hubs join about a scan period after start).
    bool answers(const std::string& path) const {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::string reply;
        while (Clock::now() < deadline) {
            const int fd = benchhttp::connectTo(port);
            const bool ok =
                fd >= 0 && benchhttp::exchange(fd, get(path), reply) && outcomeOf(reply) == Outcome::value;
            if (fd >= 0) ::close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    size_t descriptors() const { return entriesIn("/proc/" + std::to_string(process->pid()) + "/fd"); }
    size_t threads() const { return entriesIn("/proc/" + std::to_string(process->pid()) + "/task"); }

    // The bytes in the service's log folder (every file of its rotation).
    uintmax_t logBytes() const {
        std::error_code error;
        uintmax_t bytes = 0;
        const auto folder = _scratch.path() / ".corvanta" / "Helixd" / "log";
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            bytes += it->file_size(error);
        return bytes;
    }

    // SIGTERM and the wait for the exit; the devices go after the service.
    void stop() {
        if (process) {
            process->signal(SIGTERM);
            process->waitForExit(std::chrono::seconds(120));
        }
        process.reset();
        _bed.reset();
    }

    uint16_t port = 0;
    std::unique_ptr<servicetest::ServiceProcess> process;

private:
    servicetest::ScratchDirectory _scratch;
    std::unique_ptr<helix::usbmock::Testbed> _bed;
    helix::usbmock::MockDevice* _root;
    std::list<Hub> _hubs;
};

} // namespace benchservice
