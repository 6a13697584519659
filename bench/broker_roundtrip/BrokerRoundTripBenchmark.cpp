// Round trip of a UEI get (System class, entity 0) to the emulated hub, in one run:
//   DirectLink   threads share one TCP link to the hub
//   ThroughBroker  each thread has its own client link through a broker server on such a link
// each with 1 and 8 concurrent threads. Every thread asks for its own option, so no thread can take
// another's answer. The difference shows what the broker and the client stream add per request.
// Two floors show what ZeroMQ itself costs, whatever a broker does:
//   ZeroMqEcho   a DEALER's message to a ROUTER thread on loopback TCP and straight back
//   ZeroMqRelay  the same, the ROUTER thread making the get on the direct link for each message: the
//                least a broker that clients reach through ZeroMQ can take per get
// With --hub-host-cpus=LIST (e.g. 4-7) the hubs, their device link and the broker run in a child process
// pinned to those cores, and every client here (run it pinned to other cores with taskset): server and
// load generator then do not share cores. Without it everything runs in this process.

#include "broker/oBrokerPacket.h"
#include "broker/oServer_ZeroMQ.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <czmq.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Readable System-class options of the emulated hub, one per thread.
constexpr uint8_t kOptions[] = {8, 9, 7, 12, 1, 2, 3, 21};

// One emulated hub on TCP; with a link to it, and optionally a broker serving that link.
struct Hub {
    std::unique_ptr<hubemu::HubEmulator> emu;
    std::unique_ptr<hubemu::TcpHubServer> tcp;
    uint32_t link = 0;
    oServer* server = nullptr;
    uint16_t port = 0; // the broker's
    uint8_t module = 0;

    enum Reach { emulatorOnly, directLink, broker };

    bool open(Reach reach) {
        emu = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
        module = emu->moduleAddress();
        tcp = std::make_unique<hubemu::TcpHubServer>(*emu);
        if (!tcp->start()) return false;
        if (reach == emulatorOnly) return true;
        link = oLink_CreateTCPIP(tcp->addressNetworkOrder(), tcp->port());
        if (link == 0 || oLink_Sync(link) != oErrNone) return false;
        if (reach == directLink) return true;
        server = oServer_Create(link, 0, true);
        return server && oServer_Start(server) == oErrNone && oServer_GetPort(server, &port) == oErrNone;
    }
    void close() {
        if (server) oServer_Destroy(&server);
        if (link) oLink_Destroy(&link);
        tcp.reset();
        emu.reset();
    }
};

Hub direct, brokered;

// What the benchmarks talk to: a direct link to one hub, and the broker of the other.
struct Targets {
    uint32_t directLink = 0;
    uint8_t directModule = 0;
    uint16_t brokerPort = 0;
    uint8_t brokerModule = 0;
} targets;

// Puts the get and waits for its answer; false when none comes within 1 s.
bool roundTrip(uint32_t link, const oPacket& request) {
    if (oLink_PutPacket(link, &request) != oErrNone) return false;
    oPacket* answer = oLink_AwaitFirst(link, oBroker_IsAnswerTo, const_cast<oPacket*>(&request), 1000);
    if (!answer) return false;
    oPacket_Destroy(&answer);
    return true;
}

oPacket getRequest(uint8_t module, int thread) {
    const uint8_t data[3] = {3, static_cast<uint8_t>(kOptions[thread % 8] | 0x40), 0x20};
    return oBroker_MakePacket(module, 3, data);
}

void DirectLink(benchmark::State& state) {
    const oPacket request = getRequest(targets.directModule, state.thread_index());
    for (auto _ : state) {
        if (!roundTrip(targets.directLink, request)) {
            state.SkipWithError("no answer within 1 s");
            break;
        }
    }
}

void ThroughBroker(benchmark::State& state) {
    uint32_t client = oLink_CreateClient(htonl(INADDR_LOOPBACK), targets.brokerPort, 0);
    // Aligns the client link like a device link, so the filtered wait applies to it.
    if (client == 0 || oLink_Sync(client) != oErrNone) {
        state.SkipWithError("client link did not come up");
        if (client) oLink_Destroy(&client);
        return;
    }
    const oPacket request = getRequest(targets.brokerModule, state.thread_index());
    for (auto _ : state) {
        if (!roundTrip(client, request)) {
            state.SkipWithError("no answer within 1 s");
            break;
        }
    }
    oLink_Destroy(&client);
}

// A ROUTER on loopback TCP in its own thread; each message it receives goes back to its sender, after
// the direct link's get when relaying.
struct ZeroMqPeer {
    zsock_t* router = nullptr;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    bool start(bool relay) {
        router = zsock_new(ZMQ_ROUTER);
        if (!router || (port = zsock_bind(router, "tcp://127.0.0.1:*")) <= 0) return false;
        thread = std::thread([this, relay] {
            const oPacket request = getRequest(targets.directModule, 0);
            zpoller_t* poller = zpoller_new(router, nullptr);
            while (!stop.load()) {
                if (zpoller_wait(poller, 100) != router) continue;
                zmsg_t* message = zmsg_recv(router);
                if (!message) continue;
                if (relay && !roundTrip(targets.directLink, request)) {
                    zmsg_destroy(&message);
                    continue;
                }
                zmsg_send(&message, router);
            }
            zpoller_destroy(&poller);
        });
        return true;
    }
    ~ZeroMqPeer() {
        stop = true;
        if (thread.joinable()) thread.join();
        zsock_destroy(&router);
    }
};

void zeroMqRoundTrips(benchmark::State& state, bool relay) {
    ZeroMqPeer peer;
    zsock_t* dealer = zsock_new(ZMQ_DEALER);
    if (!peer.start(relay) || !dealer || zsock_connect(dealer, "tcp://127.0.0.1:%d", peer.port) != 0) {
        state.SkipWithError("ZeroMQ sockets did not come up");
        zsock_destroy(&dealer);
        return;
    }
    zsock_set_rcvtimeo(dealer, 1000);
    const oPacket request = getRequest(targets.directModule, 0);
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    const uint32_t size = oPacket_ToWire(&request, wire, sizeof wire);
    uint32_t ticket = 0;
    for (auto _ : state) {
        ++ticket;
        zmq_send(zsock_resolve(dealer), wire, size, ZMQ_SNDMORE);
        zmq_send(zsock_resolve(dealer), &ticket, sizeof ticket, 0);
        zmsg_t* answer = zmsg_recv(dealer);
        if (!answer) {
            state.SkipWithError("no answer within 1 s");
            break;
        }
        zmsg_destroy(&answer);
    }
    zsock_destroy(&dealer);
}

void ZeroMqEcho(benchmark::State& state) {
    zeroMqRoundTrips(state, false);
}

void ZeroMqRelay(benchmark::State& state) {
    zeroMqRoundTrips(state, true);
}

BENCHMARK(ZeroMqEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeroMqRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectLink)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ThroughBroker)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Pins the calling process to a list of cores such as "4-7" or "0,2,4"; false when it names none.
bool pinTo(const char* list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char* p = list; *p;) {
        char* end = nullptr;
        const long first = std::strtol(p, &end, 10);
        if (end == p) return false;
        long last = first;
        if (*end == '-') {
            p = end + 1;
            last = std::strtol(p, &end, 10);
            if (end == p) return false;
        }
        for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
            if (cpu >= 0) CPU_SET(static_cast<int>(cpu), &set);
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return false;
    }
    return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

// The child that holds the hubs: it reports where they are on `report`, then serves until the parent
// closes `control` (or dies).
[[noreturn]] void hostHubs(const char* cpus, int report, int control) {
    int code = 1;
    if (pinTo(cpus) && direct.open(Hub::emulatorOnly) && brokered.open(Hub::broker)) {
        const std::string line = std::to_string(direct.tcp->port()) + " " + std::to_string(direct.module) + " " +
                                 std::to_string(brokered.port) + " " + std::to_string(brokered.module) + "\n";
        if (::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char byte;
            while (::read(control, &byte, 1) > 0) {
            }
            code = 0;
        }
    }
    ::close(report);
    direct.close();
    brokered.close();
    std::_Exit(code);
}

// Starts the hub host and links to what it reports; the child's pid, or -1.
pid_t startHubHost(const char* cpus, int* control) {
    int reportPipe[2], controlPipe[2];
    if (::pipe(reportPipe) != 0 || ::pipe(controlPipe) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(reportPipe[0]);
        ::close(controlPipe[1]);
        hostHubs(cpus, reportPipe[1], controlPipe[0]);
    }
    ::close(reportPipe[1]);
    ::close(controlPipe[0]);
    *control = controlPipe[1];
    if (child < 0) return -1;
    char line[128] = {};
    size_t got = 0;
    while (got + 1 < sizeof line) {
        const ssize_t n = ::read(reportPipe[0], line + got, sizeof line - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (std::memchr(line, '\n', got)) break;
    }
    ::close(reportPipe[0]);
    unsigned directPort = 0, directModule = 0, brokerPort = 0, brokerModule = 0;
    if (std::sscanf(line, "%u %u %u %u", &directPort, &directModule, &brokerPort, &brokerModule) != 4) return child;
    targets.directModule = static_cast<uint8_t>(directModule);
    targets.brokerPort = static_cast<uint16_t>(brokerPort);
    targets.brokerModule = static_cast<uint8_t>(brokerModule);
    targets.directLink = oLink_CreateTCPIP(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(directPort));
    if (targets.directLink != 0 && oLink_Sync(targets.directLink) != oErrNone) oLink_Destroy(&targets.directLink);
    return child;
}

} // namespace

int main(int argc, char** argv) {
    // Our own flag goes before Google Benchmark sees the arguments.
    const char* hostCpus = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--hub-host-cpus=", 16) != 0) continue;
        hostCpus = argv[i] + 16;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    pid_t host = -1;
    int control = -1;
    if (hostCpus) {
        // Forked before this process starts any thread.
        host = startHubHost(hostCpus, &control);
    } else if (direct.open(Hub::directLink) && brokered.open(Hub::broker)) {
        targets = {direct.link, direct.module, brokered.port, brokered.module};
    }
    int code = 1;
    if (targets.directLink != 0 && targets.brokerPort != 0) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        code = 0;
    } else {
        std::fprintf(stderr, "the emulated hubs could not be reached\n");
    }
    if (hostCpus && targets.directLink) oLink_Destroy(&targets.directLink);
    if (control >= 0) ::close(control);
    if (host > 0) ::waitpid(host, nullptr, 0);
    direct.close();
    brokered.close();
    return code;
}
