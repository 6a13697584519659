// Many programs polling one hub through the real service (helixd_service as a child process, emulated
// hubs on faked USB devices). Each client has a keep-alive connection of its own and asks again as soon
// as it has its reply, as a polling script does.
//
//   ClientsOfOneHub/N    N clients (1, 4, 8, 20, 64) read a healthy hub's port 1 "powerenabled" for 10 s.
//                        values_per_s, value_share (replies with a value; goal >= 0.99 for 20 and 64),
//                        busy_share, p99_ms, state_listing_hub (share of the distinct hub-state snapshots
//                        made meanwhile that list the hub). Goals: values_per_s for 20 and 64 at
//                        least 0.9 of the best of 1 and 4 clients, and for 4 clients no lower than the
//                        service compared with.
//   ClientsOfSlowHub/N   N clients (1, 2, 4, 6) of a hub that answers each request after 600 ms, for 30 s.
//                        values, of_capacity (values over the 50 answers the hub can give in 30 s; goal
//                        >= 0.8), hub_asked (the hub's exchanges for that value), unread (those whose
//                        answer reached no client), busy, timeouts.
//   StateShare/D/N       N clients (1, 4, 20, 64) poll a hub that answers each exchange after D ms (5, 20,
//                        40), with the built-in polling periods, for 10 s: listing_share (of the distinct
//                        hub-state snapshots made meanwhile, those that list the hub; goal >= 0.99 wherever
//                        the hub's read alone takes under half the cycle's 5 s), read_alone_ms and
//                        read_load_ms (the median time the state cycle waited for the hub's read, alone for
//                        5 s before and during the load; the cycle logs waits of 200 ms or more, so a
//                        shorter one counts as 199, and a hub left out counts as its 5000), read_ratio,
//                        values_per_s, busy_share, p99_ms.
//   LoneClientOfSilentHub  one client asks again and again for a hub that has fallen silent (after 5
//                        requests in which the service learns it), 15 requests: median_ms and max_ms until
//                        a reply, timeout_median_ms and timeout_max_ms until an oErrTimeout reply (goal:
//                        within 1100 ms, every request an oErrTimeout), timeouts, busy.
//   LogBytes             the bytes the service logs per request: per_served for reads of a healthy hub
//                        (one client, 5 s), per_refused for 16 clients asking at once again and again
//                        for a hub that fell silent (3 s), each over the idle service's own logging.
//
// The flood benchmark of the same program shares its options (--service=PATH, more than once to
// compare builds side by side, --rounds=N).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchService.h"

// A namespace of its own: the program's sources may be compiled as one unit.
namespace clientsbench {

using namespace benchservice;

constexpr uint32_t kHealthySerial = 0x0A170001, kOtherSerial = 0x0A190002;
const std::string kHealthyPath = "/api/v1/helixwork/0A170001/port/1/powerenabled";
const std::string kOtherPath = "/api/v1/helixwork/0A190002/port/1/powerenabled";
constexpr auto kSlowReply = std::chrono::milliseconds(600);

// The replies of N clients polling one path together, by outcome, with every reply's latency.
struct Tally {
    size_t values = 0, busy = 0, timeouts = 0, other = 0;
    std::vector<double> latencies;
    size_t replies() const { return values + busy + timeouts + other; }
};

// N clients, each on a keep-alive connection of its own, ask for the path again as soon as each has its
// reply, all starting together, for the given time. Replies that come after it are not counted.
Tally pollTogether(uint16_t port, const std::string& path, size_t clients, Clock::duration time) {
    std::vector<int> connections;
    for (size_t i = 0; i < clients; ++i)
        if (const int fd = benchhttp::connectTo(port); fd >= 0) connections.push_back(fd);
    std::vector<Tally> tallies(connections.size());
    std::vector<std::thread> threads;
    const auto begin = Clock::now() + std::chrono::milliseconds(100);
    const auto end = begin + time;
    const std::string request = get(path);
    for (size_t i = 0; i < connections.size(); ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_until(begin);
            std::string reply;
            Tally& tally = tallies[i];
            for (auto sent = Clock::now(); sent < end; sent = Clock::now()) {
                if (!benchhttp::exchange(connections[i], request, reply)) break;
                const auto now = Clock::now();
                if (now > end) break;
                tally.latencies.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
                switch (outcomeOf(reply)) {
                case Outcome::value:
                    ++tally.values;
                    break;
                case Outcome::busy:
                    ++tally.busy;
                    break;
                case Outcome::timeout:
                    ++tally.timeouts;
                    break;
                case Outcome::other:
                    ++tally.other;
                    break;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const int fd : connections)
        ::close(fd);
    Tally all;
    for (const Tally& tally : tallies) {
        all.values += tally.values;
        all.busy += tally.busy;
        all.timeouts += tally.timeouts;
        all.other += tally.other;
        all.latencies.insert(all.latencies.end(), tally.latencies.begin(), tally.latencies.end());
    }
    return all;
}

// While it lives, reads the hub-state snapshot ten times a second and keeps, per snapshot (its
// sequence), whether it lists the hub.
class SnapshotWatch {
public:
    SnapshotWatch(uint16_t port, std::string serial)
        : _thread([this, port, serial = std::move(serial)] {
              std::string reply;
              while (!_stop) {
                  const int fd = benchhttp::connectTo(port);
                  if (fd >= 0 && benchhttp::exchange(fd, get("/api/v1/corvantaDevicesState"), reply)) {
                      const size_t at = reply.find("\"sequence\":");
                      if (at != std::string::npos) {
                          const unsigned long sequence = std::strtoul(reply.c_str() + at + 11, nullptr, 10);
                          std::lock_guard lock(_mutex);
                          _seen[sequence] = reply.find(serial) != std::string::npos;
                      }
                  }
                  if (fd >= 0) ::close(fd);
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~SnapshotWatch() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    // Distinct snapshots seen, and those that list the hub; the first one seen is left out (it may have
    // been made before the watch began).
    std::pair<size_t, size_t> counts() {
        std::lock_guard lock(_mutex);
        size_t all = 0, listing = 0;
        for (auto it = _seen.begin(); it != _seen.end(); ++it) {
            if (it == _seen.begin()) continue;
            ++all;
            listing += it->second ? 1 : 0;
        }
        return {all, listing};
    }

private:
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::map<unsigned long, bool> _seen;
    std::thread _thread;
};

// The requests the hub received for its port 1 "powerenabled" (the hub-state poller never reads it).
size_t askedForPowerEnabled(const hubemu::HubEmulator& hub) {
    size_t count = 0;
    for (const auto& packet : hub.received())
        if (packet.data.size() >= 3 && packet.data[0] == hubemu::kClassPort && packet.data[1] == (6 | 0x40) &&
            packet.data[2] == (1 | 0x20))
            ++count;
    return count;
}

// Starts the service and waits until its healthy hub answers; false, with the benchmark skipped, otherwise.
bool startAnswering(BenchService& service, benchmark::State& state) {
    if (service.start(serviceExecutable) && service.answers(kHealthyPath)) return true;
    state.SkipWithError("the service or its hub did not come up");
    return false;
}

void BM_ClientsOfOneHub(benchmark::State& state) {
    const auto clients = static_cast<size_t>(state.range(0));
    constexpr auto kTime = std::chrono::seconds(10);
    for (auto _ : state) {
        BenchService service;
        service.plug(hubemu::kModelGoldfinch, kHealthySerial, 2);
        if (!startAnswering(service, state)) return;
        pollTogether(service.port, kHealthyPath, clients, std::chrono::seconds(1)); // the clients' links
        Tally tally;
        double stateListing = 0;
        {
            SnapshotWatch watch(service.port, "0x0A170001");
            tally = pollTogether(service.port, kHealthyPath, clients, kTime);
            watch.stop();
            const auto [snapshots, listing] = watch.counts();
            stateListing = static_cast<double>(listing) / static_cast<double>(std::max<size_t>(1, snapshots));
        }
        const double replies = static_cast<double>(std::max<size_t>(1, tally.replies()));
        state.counters["values_per_s"] =
            static_cast<double>(tally.values) / std::chrono::duration<double>(kTime).count();
        state.counters["value_share"] = static_cast<double>(tally.values) / replies;
        state.counters["busy_share"] = static_cast<double>(tally.busy) / replies;
        state.counters["other_share"] = static_cast<double>(tally.timeouts + tally.other) / replies;
        state.counters["p99_ms"] = percentile(tally.latencies, 0.99);
        state.counters["state_listing_hub"] = stateListing;
    }
}
BENCHMARK(BM_ClientsOfOneHub)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(20)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_ClientsOfSlowHub(benchmark::State& state) {
    const auto clients = static_cast<size_t>(state.range(0));
    constexpr auto kTime = std::chrono::seconds(30);
    for (auto _ : state) {
        BenchService service;
        auto& hub = service.plug(hubemu::kModelGoldfinch, kHealthySerial, 2);
        if (!startAnswering(service, state)) return;
        hub.emu->changeFaults([](hubemu::Faults& f) { f.replyDelay = kSlowReply; });
        const size_t askedBefore = askedForPowerEnabled(*hub.emu);
        const Tally tally = pollTogether(service.port, kHealthyPath, clients, kTime);
        const size_t asked = askedForPowerEnabled(*hub.emu) - askedBefore;
        const double capacity = std::chrono::duration<double>(kTime) / kSlowReply;
        state.counters["values"] = static_cast<double>(tally.values);
        state.counters["of_capacity"] = static_cast<double>(tally.values) / capacity;
        state.counters["hub_asked"] = static_cast<double>(asked);
        // The last exchange may still be under way when the clients stop.
        state.counters["unread"] =
            static_cast<double>(asked > tally.values + clients ? asked - tally.values - clients : 0);
        state.counters["busy"] = static_cast<double>(tally.busy);
        state.counters["timeouts"] = static_cast<double>(tally.timeouts);
    }
}
BENCHMARK(BM_ClientsOfSlowHub)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// How long the state cycles waited for the hub's read, from the service's output (from position from on):
// one wait per cycle, the logged ones (200 ms or more) as logged and the others as 199 ms.
std::vector<double> readWaits(const std::string& output, size_t from, const std::string& serial, size_t cycles) {
    std::vector<double> waits;
    const std::string lead = "Waited for SN(" + serial + ") for an unexpected time: ";
    for (size_t at = output.find(lead, from); at != std::string::npos; at = output.find(lead, at + 1))
        waits.push_back(std::strtod(output.c_str() + at + lead.size(), nullptr));
    while (waits.size() < cycles)
        waits.push_back(199);
    return waits;
}

void BM_StateShare(benchmark::State& state) {
    const auto delay = std::chrono::milliseconds(state.range(0));
    const auto clients = static_cast<size_t>(state.range(1));
    constexpr auto kTime = std::chrono::seconds(10);
    for (auto _ : state) {
        BenchService service;
        auto& hub = service.plug(hubemu::kModelGoldfinch, kHealthySerial, 2);
        if (!startAnswering(service, state)) return;
        hub.emu->changeFaults([delay](hubemu::Faults& f) { f.replyDelay = delay; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));

        size_t mark = service.process->output().size();
        SnapshotWatch alone(service.port, "0x0A170001");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        alone.stop();
        const auto [aloneCycles, aloneListing] = alone.counts();
        const auto aloneWaits = readWaits(service.process->output(), mark, "0A170001", aloneCycles);

        pollTogether(service.port, kHealthyPath, clients, std::chrono::seconds(1)); // the clients' links
        mark = service.process->output().size();
        SnapshotWatch loaded(service.port, "0x0A170001");
        const Tally tally = pollTogether(service.port, kHealthyPath, clients, kTime);
        loaded.stop();
        const auto [loadCycles, loadListing] = loaded.counts();
        const auto loadWaits = readWaits(service.process->output(), mark, "0A170001", loadCycles);

        const double replies = static_cast<double>(std::max<size_t>(1, tally.replies()));
        const double readAlone = percentile(aloneWaits, 0.5), readLoad = percentile(loadWaits, 0.5);
        state.counters["listing_share"] =
            static_cast<double>(loadListing) / static_cast<double>(std::max<size_t>(1, loadCycles));
        state.counters["alone_listing_share"] =
            static_cast<double>(aloneListing) / static_cast<double>(std::max<size_t>(1, aloneCycles));
        state.counters["read_alone_ms"] = readAlone;
        state.counters["read_load_ms"] = readLoad;
        state.counters["read_ratio"] = readLoad / std::max(1.0, readAlone);
        state.counters["values_per_s"] =
            static_cast<double>(tally.values) / std::chrono::duration<double>(kTime).count();
        state.counters["busy_share"] = static_cast<double>(tally.busy) / replies;
        state.counters["p99_ms"] = percentile(tally.latencies, 0.99);
    }
}
BENCHMARK(BM_StateShare)
    ->ArgsProduct({{5, 20, 40}, {1, 4, 20, 64}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_LoneClientOfSilentHub(benchmark::State& state) {
    constexpr size_t kLearn = 5, kRequests = 15;
    for (auto _ : state) {
        BenchService service;
        auto& hub = service.plug(hubemu::kModelGoldfinch, kHealthySerial, 2);
        if (!startAnswering(service, state)) return;
        hub.emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
        const int fd = benchhttp::connectTo(service.port);
        std::string reply;
        std::vector<double> times, timeoutTimes;
        size_t timeouts = 0, busy = 0;
        for (size_t i = 0; i < kLearn + kRequests; ++i) {
            const auto sent = Clock::now();
            if (fd < 0 || !benchhttp::exchange(fd, get(kHealthyPath), reply)) break;
            if (i < kLearn) continue;
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            const Outcome outcome = outcomeOf(reply);
            if (outcome == Outcome::timeout) timeoutTimes.push_back(times.back());
            timeouts += outcome == Outcome::timeout ? 1 : 0;
            busy += outcome == Outcome::busy ? 1 : 0;
        }
        if (fd >= 0) ::close(fd);
        state.counters["median_ms"] = percentile(times, 0.5);
        state.counters["max_ms"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
        state.counters["timeout_median_ms"] = percentile(timeoutTimes, 0.5);
        state.counters["timeout_max_ms"] =
            timeoutTimes.empty() ? 0 : *std::max_element(timeoutTimes.begin(), timeoutTimes.end());
        state.counters["timeouts"] = static_cast<double>(timeouts);
        state.counters["busy"] = static_cast<double>(busy);
    }
}
BENCHMARK(BM_LoneClientOfSilentHub)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LogBytes(benchmark::State& state) {
    using std::chrono::seconds;
    // Logging reaches the files at the periodic flush (about a second); each phase is read after a pause
    // longer than that, and the idle service's own logging over the same time is taken off.
    constexpr auto kSettle = seconds(3);
    const auto secondsOf = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    for (auto _ : state) {
        BenchService service;
        service.plug(hubemu::kModelGoldfinch, kHealthySerial, 2);
        auto& other = service.plug(hubemu::kModelStarling, kOtherSerial, 3);
        if (!service.start(serviceExecutable) || !service.answers(kHealthyPath) ||
            !service.answers(kOtherPath)) {
            state.SkipWithError("the service or its hubs did not come up");
            return;
        }
        other.emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
        std::this_thread::sleep_for(kSettle);

        auto mark = service.logBytes();
        auto since = Clock::now();
        const auto phaseBytes = [&] {
            std::this_thread::sleep_for(kSettle);
            const auto now = service.logBytes();
            const double bytes = static_cast<double>(now) - static_cast<double>(mark);
            const double time = secondsOf(Clock::now() - since);
            mark = now;
            since = Clock::now();
            return std::make_pair(bytes, time);
        };
        std::this_thread::sleep_for(seconds(5));
        const auto [idleBytes, idleTime] = phaseBytes();
        const double idlePerSecond = idleBytes / idleTime;

        const Tally served = pollTogether(service.port, kHealthyPath, 1, seconds(5));
        const auto [servedBytes, servedTime] = phaseBytes();
        const double perServed = (servedBytes - idlePerSecond * servedTime) /
                                 static_cast<double>(std::max<size_t>(1, served.replies()));

        const Tally refused = pollTogether(service.port, kOtherPath, 16, seconds(3));
        const auto [refusedBytes, refusedTime] = phaseBytes();
        const double answered = static_cast<double>(refused.replies() - refused.busy);
        const double perRefused = (refusedBytes - idlePerSecond * refusedTime - answered * perServed) /
                                  static_cast<double>(std::max<size_t>(1, refused.busy));

        state.counters["idle_per_s"] = idlePerSecond;
        state.counters["per_served"] = perServed;
        state.counters["per_refused"] = perRefused;
        state.counters["served"] = static_cast<double>(served.replies());
        state.counters["refused"] = static_cast<double>(refused.busy);
        state.counters["refused_MB"] = refusedBytes / 1e6;
    }
}
BENCHMARK(BM_LogBytes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace clientsbench
