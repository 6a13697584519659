// Requests per second of a small JSON route over keep-alive HTTP connections, with one and with four
// server threads. Four client threads, each on its own connection, send one request at a time. And the
// same with a connection per request ("Connection: close"), each read to its end before the client closes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "LoopbackHttpClient.h"
#include "software-common/CorvWebServer/CorvWebServer.h"
#include "software-common/Logging/LoggerRegistry.h"

namespace {

using benchhttp::connectTo;
using benchhttp::exchange;
using benchhttp::freePort;

const std::string kJson = R"({
    "version": "1.0.0",
    "name": "helixd"
})";

std::map<int64_t, uint16_t> serverPorts; // server thread count -> port

void BM_KeepAliveJsonRoute(benchmark::State& state) {
    const uint16_t port = serverPorts.at(state.range(0));
    const int fd = connectTo(port);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        for (auto _ : state) {
        }
        return;
    }
    const std::string request = "GET /api/v1/version HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string reply;
    for (auto _ : state) {
        if (!exchange(fd, request, reply)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KeepAliveJsonRoute)->ArgName("serverThreads")->Arg(1)->Arg(4)->Threads(4)->UseRealTime();

void BM_ConnectionPerRequest(benchmark::State& state) {
    const uint16_t port = serverPorts.at(state.range(0));
    const std::string request = "GET /api/v1/version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string reply;
    for (auto _ : state) {
        const int fd = connectTo(port);
        if (fd < 0 || !exchange(fd, request, reply)) {
            if (fd >= 0) ::close(fd);
            state.SkipWithError("exchange failed");
            break;
        }
        // The server's end, then this one's.
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConnectionPerRequest)->ArgName("serverThreads")->Arg(1)->Arg(4)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Connection ends are logged; keep them out of the figures.
    Corvanta::Logging::LoggerRegistryFactory::getRegistry()->registerSinks({});
    std::map<int64_t, std::shared_ptr<Corvanta::WebServer::CorvWebServer>> servers;
    for (const int64_t threads : {1, 4}) {
        const uint16_t port = freePort();
        auto server = Corvanta::WebServer::createHTTPServer("127.0.0.1", port, static_cast<size_t>(threads));
        server->addEndpoint("^/api/v1/version/?", "GET", std::function<std::string()>([] { return kJson; }));
        server->serverEnable(true);
        serverPorts[threads] = port;
        servers[threads] = server;
    }
    // Wait (up to 5 s) until both listen.
    for (const auto& [threads, port] : serverPorts) {
        for (int attempt = 0; attempt < 250; ++attempt) {
            const int fd = connectTo(port);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [threads, server] : servers)
        server->serverEnable(false);
    return 0;
}
