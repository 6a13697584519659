// Round trip of a UEI get (System class, entity 0) to the emulated hub, in one run:
//   DirectLink   threads share one TCP link to the hub
//   ThroughBroker  each thread has its own client link through a broker server on such a link
// each with 1 and 8 concurrent threads. Every thread asks for its own option, so no thread can take
// another's answer. The difference shows what the broker and the client stream add per request.
// Two floors show what ZeroMQ itself costs, whatever a broker does:
//   ZeroMqEcho   a DEALER's message to a ROUTER thread on loopback TCP and straight back
//   ZeroMqRelay  the same, the ROUTER thread making the get on the direct link for each message: the
//                least a broker that clients reach through ZeroMQ can take per get

#include "broker/oBrokerPacket.h"
#include "broker/oServer_ZeroMQ.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

// Readable System-class options of the emulated hub, one per thread.
constexpr uint8_t kOptions[] = {8, 9, 7, 12, 1, 2, 3, 21};

// One emulated hub behind a TCP link, optionally served by a broker.
struct Hub {
    std::unique_ptr<hubemu::HubEmulator> emu;
    std::unique_ptr<hubemu::TcpHubServer> tcp;
    uint32_t link = 0;
    oServer* server = nullptr;
    uint16_t port = 0;
    uint8_t module = 0;

    bool open(bool withBroker) {
        emu = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
        module = emu->moduleAddress();
        tcp = std::make_unique<hubemu::TcpHubServer>(*emu);
        if (!tcp->start()) return false;
        link = oLink_CreateTCPIP(tcp->addressNetworkOrder(), tcp->port());
        if (link == 0 || oLink_Sync(link) != oErrNone) return false;
        if (!withBroker) return true;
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
    const oPacket request = getRequest(direct.module, state.thread_index());
    for (auto _ : state) {
        if (!roundTrip(direct.link, request)) {
            state.SkipWithError("no answer within 1 s");
            break;
        }
    }
}

void ThroughBroker(benchmark::State& state) {
    uint32_t client = oLink_CreateClient(htonl(INADDR_LOOPBACK), brokered.port, 0);
    // Aligns the client link like a device link, so the filtered wait applies to it.
    if (client == 0 || oLink_Sync(client) != oErrNone) {
        state.SkipWithError("client link did not come up");
        if (client) oLink_Destroy(&client);
        return;
    }
    const oPacket request = getRequest(brokered.module, state.thread_index());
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
            const oPacket request = getRequest(direct.module, 0);
            zpoller_t* poller = zpoller_new(router, nullptr);
            while (!stop.load()) {
                if (zpoller_wait(poller, 100) != router) continue;
                zmsg_t* message = zmsg_recv(router);
                if (!message) continue;
                if (relay && !roundTrip(direct.link, request)) {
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
    const oPacket request = getRequest(direct.module, 0);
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

} // namespace

BENCHMARK(ZeroMqEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeroMqRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectLink)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ThroughBroker)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (!direct.open(false) || !brokered.open(true)) {
        std::fprintf(stderr, "the emulated hubs could not be reached\n");
        direct.close();
        brokered.close();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    direct.close();
    brokered.close();
    return 0;
}
