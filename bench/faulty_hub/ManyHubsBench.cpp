// A rack of hubs at start-up: the real helixd_service (as built, a child process) on a computer with N
// emulated hubs on faked USB devices, with the default polling periods. Each case starts the service and
// reads the maker's device list (/api/v1/corvantaDevices) until it lists every hub, then lets the
// service settle (the hub-state poller makes its clients), counts its threads and descriptors, and stops
// it with SIGTERM.
//
//   Hubs/0    the service without hubs (the baseline of the per-hub figures)
//   Hubs/16, Hubs/32
//
// Counters: listed_s (from the service's start until every hub is listed), threads and descriptors with
// the hubs listed, threads_per_hub and fds_per_hub (over the baseline), stop_s (SIGTERM until the exit).
// The goal: 32 hubs listed within 5 s of the start, and a stop within the usual few seconds.
//
// Run it as it is (it links umockdev's preload library); it runs the service built beside it, or another
// build with --service=PATH.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "../web_server/LoopbackHttpClient.h"
#include "ServiceOption.h"
#include "ServiceProcess.h"
#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"
#include "process_stats/ProcessStats.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mock = helix::usbmock;

std::filesystem::path serviceExecutable;
constexpr auto kListLimit = std::chrono::seconds(180);
// After the last hub is listed: the hub-state poller has read every hub (and made its clients) by then.
constexpr auto kSettle = std::chrono::seconds(3);

struct Usage {
    double threads = 0, descriptors = 0;
};

Usage usageOf(pid_t pid) {
    return {static_cast<double>(helix::procstats::threadCount(pid)),
            static_cast<double>(helix::procstats::openDescriptors(pid))};
}

// How many hubs the device list names; none when the service does not answer.
std::optional<size_t> listedHubs(uint16_t port) {
    const int fd = benchhttp::connectTo(port);
    if (fd < 0) return std::nullopt;
    std::string reply;
    const bool ok = benchhttp::exchange(
        fd, "GET /api/v1/corvantaDevices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", reply);
    ::close(fd);
    if (!ok) return std::nullopt;
    rapidjson::Document body;
    body.Parse(reply.c_str() + reply.find("\r\n\r\n") + 4);
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("response")) return std::nullopt;
    const auto& response = body["response"];
    if (!response.IsObject() || !response.HasMember("corvantaDevices") || !response["corvantaDevices"].IsArray())
        return std::nullopt;
    return response["corvantaDevices"].Size();
}

// The service with the default polling periods, HTTP on the port only.
std::string configuration(uint16_t port) {
    return R"({"httpServer":{"enable":true,"address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(},"httpsServer":{"enable":false,"address":"127.0.0.1","port":0}})";
}

struct Run {
    double listedSeconds = 0;
    Usage usage;
    double stopSeconds = 0;
    bool ok = false;
};

Run runService(size_t hubs) {
    Run run;
    std::vector<std::unique_ptr<hubemu::HubEmulator>> emulators; // outlive the testbed that serves them
    auto bed = std::make_unique<mock::Testbed>();
    auto& root = bed->addRootHub(1);
    for (size_t i = 0; i < hubs; ++i) {
        emulators.push_back(std::make_unique<hubemu::HubEmulator>(
            hubemu::HubProfile::goldfinch(0x0A170100 + static_cast<uint32_t>(i))));
        bed->addDevice(root, static_cast<uint8_t>(2 + i), hubemu::usbSpecFor(emulators.back()->profile()),
                       std::make_shared<hubemu::HubUsbDevice>(*emulators.back()));
    }
    servicetest::ScratchDirectory scratch;
    const uint16_t port = benchhttp::freePort();
    servicetest::ServiceProcess service(scratch.path(), {"-d", configuration(port)}, bed->childEnvironment(),
                                       serviceExecutable);
    const auto start = Clock::now();
    if (!service.start() || !service.waitUntilRunning()) return run;
    bool listed = false;
    while (!listed && Clock::now() - start < kListLimit) {
        const auto count = listedHubs(port);
        listed = count && *count == hubs;
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!listed) {
        std::fprintf(stderr, "%s", service.output().c_str());
        return run;
    }
    run.listedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(kSettle);
    run.usage = usageOf(service.pid());
    const auto stopping = Clock::now();
    service.signal(SIGTERM);
    const auto status = service.waitForExit(std::chrono::seconds(300));
    run.stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    run.ok = status == 0;
    return run;
}

std::optional<Usage> baseline;

void BM_Hubs(benchmark::State& state) {
    const auto hubs = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        if (hubs > 0 && !baseline) {
            const Run idle = runService(0);
            if (idle.ok) baseline = idle.usage;
        }
        const Run run = runService(hubs);
        if (!run.ok) {
            state.SkipWithError("the hubs were not all listed, or the service did not stop cleanly");
            return;
        }
        if (hubs == 0) baseline = run.usage;
        state.counters["listed_s"] = run.listedSeconds;
        state.counters["threads"] = run.usage.threads;
        state.counters["fds"] = run.usage.descriptors;
        state.counters["stop_s"] = run.stopSeconds;
        if (hubs > 0 && baseline) {
            state.counters["threads_per_hub"] = (run.usage.threads - baseline->threads) / static_cast<double>(hubs);
            state.counters["fds_per_hub"] =
                (run.usage.descriptors - baseline->descriptors) / static_cast<double>(hubs);
        }
    }
}

BENCHMARK(BM_Hubs)->Arg(0)->Arg(16)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return benchservice::runServiceBenchmarks(argc, argv, serviceExecutable); }
