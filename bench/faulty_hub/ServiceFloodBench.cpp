// The real service (helixd_service as a child process) under a flood of requests for a silent hub. Two
// emulated hubs on faked USB devices of this process's faked USB tree: one answers, the other has fallen
// silent after it joined. One run shows, side by side:
//
//   healthy_p99_ms        p99 latency of reads of the healthy hub (4 readers, each on a keep-alive
//                         connection, one request at a time, 5 s), no flood
//   healthy_p99_flood_ms  the same while 600 flood clients each keep a request for the silent hub on its
//                         way (each asks again a second after its answer, as a retrying script does)
//   p99_ratio             the second over the first (goal: at most 1.2)
//   fds_idle, threads_idle     the service's descriptors and threads before the flood
//   fds_after, threads_after   the same 15 s after the flood's clients left (goal: within 10%)
//   sigterm_ms            how long the service takes to end after SIGTERM sent during such a flood
//                         (goal: within 5 s)
//   flood_answers, flood_busy, flood_timeout, flood_other: the flood's answers by their error code
//
//   faulty_hub_flood_bench [--service=PATH]... [--rounds=N]
//
// PATH runs another build of the service (the one built beside this program by default); given twice,
// two builds are compared side by side, N rounds in turn, with each counter's median per build at the
// end. The program's other benchmarks (many clients of one hub, the log's bytes per request) are in
// ServiceClientsBench.cpp.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchService.h"
#include "ServiceOption.h"

namespace {

using namespace benchservice;
using benchhttp::connectTo;
using benchhttp::exchange;

constexpr size_t kFloodClients = 600;
constexpr auto kFloodRetryPause = std::chrono::milliseconds(1000);
constexpr auto kReadTime = std::chrono::seconds(5);
constexpr auto kSettleAfterFlood = std::chrono::seconds(15);
const std::string kHealthyPath = "/api/v1/helixwork/0A170001/port/1/enabled";
const std::string kSilentPath = "/api/v1/helixwork/0A190002/port/1/enabled";

// The service with a healthy and a (later) silent hub, both read once.
struct Service : BenchService {
    Hub& healthy = plug(hubemu::kModelGoldfinch, 0x0A170001, 2);
    Hub& silent = plug(hubemu::kModelStarling, 0x0A190002, 3);

    bool start() {
        return BenchService::start(serviceExecutable) && answers(kHealthyPath) && answers(kSilentPath);
    }
};

// Reads the healthy hub one request at a time on a keep-alive connection for the read time.
std::vector<double> readHealthy(uint16_t port) {
    std::vector<std::vector<double>> all(4);
    std::vector<std::thread> readers;
    const auto deadline = Clock::now() + kReadTime;
    for (auto& latencies : all) {
        readers.emplace_back([&latencies, port, deadline] {
            const int fd = connectTo(port);
            if (fd < 0) return;
            std::string reply;
            const std::string request = get(kHealthyPath);
            while (Clock::now() < deadline) {
                const auto begin = Clock::now();
                if (!exchange(fd, request, reply)) break;
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            }
            ::close(fd);
        });
    }
    for (auto& reader : readers)
        reader.join();
    std::vector<double> merged;
    for (const auto& latencies : all)
        merged.insert(merged.end(), latencies.begin(), latencies.end());
    return merged;
}

// Flood clients, each on a connection of its own, each keeping a request for the silent hub on its way.
class Flood {
public:
    explicit Flood(uint16_t port) {
        for (size_t i = 0; i < kFloodClients; ++i)
            _clients.emplace_back([this, port] { run(port); });
    }
    // The clients leave: their connections close, answered or not.
    ~Flood() {
        _stopping = true;
        {
            std::lock_guard lock(_mutex);
            for (const int fd : _open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& client : _clients)
            client.join();
    }

    std::atomic<size_t> answers{0}, busy{0}, timeout{0}, other{0};

private:
    void run(uint16_t port) {
        const int fd = connectTo(port);
        if (fd < 0) return;
        {
            std::lock_guard lock(_mutex);
            if (_stopping) {
                ::close(fd);
                return;
            }
            _open.push_back(fd);
        }
        const std::string request = get(kSilentPath);
        std::string reply;
        while (!_stopping && exchange(fd, request, reply)) {
            ++answers;
            if (reply.find("\"oErrBusy\"") != std::string::npos)
                ++busy;
            else if (reply.find("\"oErrTimeout\"") != std::string::npos)
                ++timeout;
            else
                ++other;
            std::this_thread::sleep_for(kFloodRetryPause);
        }
        std::lock_guard lock(_mutex);
        _open.erase(std::find(_open.begin(), _open.end(), fd));
        ::close(fd);
    }

    std::mutex _mutex;
    std::vector<int> _open;
    std::atomic<bool> _stopping{false};
    std::vector<std::thread> _clients;
};

void BM_SilentHubFlood(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        if (!service.start()) {
            state.SkipWithError("the service or its hubs did not come up");
            service.stop();
            return;
        }
        service.silent.emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const size_t fdsIdle = service.descriptors(), threadsIdle = service.threads();
        const auto quiet = readHealthy(service.port);

        size_t floodAnswers = 0, floodBusy = 0, floodTimeout = 0, floodOther = 0;
        std::vector<double> flooded;
        {
            Flood flood(service.port);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            flooded = readHealthy(service.port);
            floodAnswers = flood.answers;
            floodBusy = flood.busy;
            floodTimeout = flood.timeout;
            floodOther = flood.other;
        }
        std::this_thread::sleep_for(kSettleAfterFlood);
        const size_t fdsAfter = service.descriptors(), threadsAfter = service.threads();

        double sigtermMs = -1;
        {
            Flood flood(service.port);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const auto begin = Clock::now();
            service.process->signal(SIGTERM);
            const auto status = service.process->waitForExit(std::chrono::seconds(300));
            if (status) sigtermMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        }
        service.stop();

        state.counters["healthy_p99_ms"] = percentile(quiet, 0.99);
        state.counters["healthy_p99_flood_ms"] = percentile(flooded, 0.99);
        state.counters["p99_ratio"] = percentile(quiet, 0.99) > 0 ? percentile(flooded, 0.99) / percentile(quiet, 0.99) : 0;
        state.counters["healthy_reads"] = static_cast<double>(quiet.size());
        state.counters["healthy_reads_flood"] = static_cast<double>(flooded.size());
        state.counters["fds_idle"] = static_cast<double>(fdsIdle);
        state.counters["fds_after"] = static_cast<double>(fdsAfter);
        state.counters["threads_idle"] = static_cast<double>(threadsIdle);
        state.counters["threads_after"] = static_cast<double>(threadsAfter);
        state.counters["sigterm_ms"] = sigtermMs;
        state.counters["flood_answers"] = static_cast<double>(floodAnswers);
        state.counters["flood_busy"] = static_cast<double>(floodBusy);
        state.counters["flood_timeout"] = static_cast<double>(floodTimeout);
        state.counters["flood_other"] = static_cast<double>(floodOther);
    }
}

BENCHMARK(BM_SilentHubFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return benchservice::runServiceBenchmarks(argc, argv, benchservice::serviceExecutable);
}
