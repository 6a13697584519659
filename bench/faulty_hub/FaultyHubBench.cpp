// REST reads while one of two hubs misbehaves. Two emulated hubs on faked USB devices are served by the
// real device manager (each through its own local broker) and the UEI and version routes of a web server
// with one I/O thread. Eight readers, each on its own keep-alive connection, ask one at a time for 5 s:
// four read the healthy hub's port 1 "enabled", two the other hub's, two the version route.
//
//   Hubs/healthy   the other hub answers as well             (the baseline)
//   Hubs/late      the other hub answers every request 1.3 s late (after its reader gave up)
//   Hubs/silent    the other hub answers nothing
//
// Counters: requests per second and p99 latency (ms) of the healthy hub's readers and of the version
// readers. The goal is a healthy-hub p99 with a faulty other hub within 1.2x of the baseline's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../web_server/LoopbackHttpClient.h"
#include "EndpointBinders/HelixworkAsHttpBinder.h"
#include "EndpointBinders/VersionBinder.h"
#include "HelixManager/HelixManager.h"
#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/CorvWebServer/CorvWebServer.h"
#include "software-common/Logging/LoggerRegistry.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mock = helix::usbmock;

constexpr uint32_t kHealthySerial = 0x0A170001, kOtherSerial = 0x0A190002;
constexpr auto kRunTime = std::chrono::seconds(5);

using benchhttp::connectTo;
using benchhttp::exchange;
using benchhttp::freePort;

std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

struct Hub {
    std::unique_ptr<hubemu::HubEmulator> emu;
    std::shared_ptr<hubemu::HubUsbDevice> device;
};

// The service's parts that a REST read goes through, with two hubs plugged in.
struct Service {
    std::unique_ptr<mock::Testbed> bed;
    Hub healthy, other;
    std::shared_ptr<HelixManager> manager;
    std::shared_ptr<Corvanta::WebServer::CorvWebServer> server;
    std::unique_ptr<EndpointBinder::HelixworkAsHttpBinder> uei;
    std::unique_ptr<EndpointBinder::VersionBinder> version;
    uint16_t port = 0;

    bool start() {
        bed = std::make_unique<mock::Testbed>();
        auto& root = bed->addRootHub(1);
        plug(healthy, root, hubemu::kModelGoldfinch, kHealthySerial, 2);
        plug(other, root, hubemu::kModelStarling, kOtherSerial, 3);
        auto config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration());
        config->pollingRates.helixwork = 100;
        manager = std::make_shared<HelixManager>(config);
        port = freePort();
        server = Corvanta::WebServer::createHTTPServer("127.0.0.1", port, 1);
        uei = std::make_unique<EndpointBinder::HelixworkAsHttpBinder>(server, manager);
        version = std::make_unique<EndpointBinder::VersionBinder>(server);
        server->serverEnable(true);
        manager->start();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (manager->getAvailableDevices().size() < 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return manager->getAvailableDevices().size() == 2;
    }

    void plug(Hub& hub, mock::MockDevice& root, uint8_t model, uint32_t serial, uint8_t port) {
        hub.emu = std::make_unique<hubemu::HubEmulator>(*hubemu::HubProfile::forModel(model, serial));
        hub.emu->setValue({hubemu::kClassPort, 5, 1}, hubemu::Value::u8(1), hubemu::kGetSet);
        hub.device = std::make_shared<hubemu::HubUsbDevice>(*hub.emu);
        bed->addDevice(root, port, hubemu::usbSpecFor(hub.emu->profile()), hub.device);
    }

    void stop() {
        if (server) server->serverEnable(false);
        uei.reset();
        version.reset();
        server.reset();
        manager.reset();
        bed.reset();
    }
};

struct Latencies {
    std::vector<double> milliseconds;
    size_t failed = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// Reads the path one request at a time until the deadline.
void reader(uint16_t port, const std::string& path, Clock::time_point deadline, Latencies& out) {
    const int fd = connectTo(port);
    if (fd < 0) return;
    std::string buffer;
    const std::string request = get(path);
    while (Clock::now() < deadline) {
        const auto begin = Clock::now();
        const bool ok = exchange(fd, request, buffer);
        const auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (!ok) {
            ++out.failed;
            break;
        }
        out.milliseconds.push_back(took);
    }
    ::close(fd);
}

void BM_Hubs(benchmark::State& state, int fault) {
    Service service;
    if (!service.start()) {
        state.SkipWithError("the hubs did not join");
        service.stop();
        return;
    }
    service.other.emu->changeFaults([fault](hubemu::Faults& f) {
        f.silent = fault == 2;
        f.replyDelay = fault == 1 ? std::chrono::milliseconds(1300) : std::chrono::milliseconds(0);
    });
    const std::string healthyPath = "/api/v1/helixwork/0A170001/port/1/enabled";
    const std::string otherPath = "/api/v1/helixwork/0A190002/port/1/enabled";
    const std::string versionPath = "/api/v1/version";
    for (auto _ : state) {
        std::vector<Latencies> healthy(4), other(2), version(2);
        const auto deadline = Clock::now() + kRunTime;
        std::vector<std::thread> readers;
        for (auto& l : healthy)
            readers.emplace_back(reader, service.port, healthyPath, deadline, std::ref(l));
        for (auto& l : other)
            readers.emplace_back(reader, service.port, otherPath, deadline, std::ref(l));
        for (auto& l : version)
            readers.emplace_back(reader, service.port, versionPath, deadline, std::ref(l));
        for (auto& r : readers)
            r.join();
        auto collect = [](const std::vector<Latencies>& all) {
            Latencies merged;
            for (const auto& l : all) {
                merged.milliseconds.insert(merged.milliseconds.end(), l.milliseconds.begin(), l.milliseconds.end());
                merged.failed += l.failed;
            }
            return merged;
        };
        const Latencies h = collect(healthy), o = collect(other), v = collect(version);
        const double seconds = std::chrono::duration<double>(kRunTime).count();
        state.counters["healthy_rps"] = static_cast<double>(h.milliseconds.size()) / seconds;
        state.counters["healthy_p99_ms"] = percentile(h.milliseconds, 0.99);
        state.counters["healthy_p50_ms"] = percentile(h.milliseconds, 0.50);
        state.counters["version_rps"] = static_cast<double>(v.milliseconds.size()) / seconds;
        state.counters["version_p99_ms"] = percentile(v.milliseconds, 0.99);
        state.counters["other_rps"] = static_cast<double>(o.milliseconds.size()) / seconds;
        state.counters["failed"] = static_cast<double>(h.failed + o.failed + v.failed);
    }
    service.stop();
}

BENCHMARK_CAPTURE(BM_Hubs, healthy, 0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Hubs, late, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Hubs, silent, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The faked USB devices need the testbed before the first libusb call.
    if (!mock::mockEnvironmentOrSkip()) return 1;
    Corvanta::Logging::LoggerRegistryFactory::getRegistry();
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
