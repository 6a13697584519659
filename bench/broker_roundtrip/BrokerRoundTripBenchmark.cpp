// Round trip of a UEI get (System class, entity 0) to the emulated hub, in one run:
//   DirectLink   threads share one TCP link to the hub
//   ThroughBroker  each thread has its own client link through a broker server on such a link
// each with 1 and 8 concurrent threads. Every thread asks for its own option, so no thread can take
// another's answer. The difference shows what the broker and the client stream add per request.

#include "broker/oBrokerPacket.h"
#include "broker/oServer_ZeroMQ.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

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

} // namespace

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
