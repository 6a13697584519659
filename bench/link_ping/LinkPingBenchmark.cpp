// Round trip of a ping (AD 00 -> A 00) in one run:
//   BarePingSocketpair      the same bytes over a bare socketpair with a trivial echo thread
//   EmulatorPingSocketpair  the emulated hub answering over a socketpair, no link
//   LinkPingEmulator        a direct link (pipe threads, FIFOs, parser) to the emulated hub
// The differences show what the emulator and the link engine add to the transport.

#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/StreamRunner.h"
#include "link/oLink.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint8_t kPing[2] = {0xAD, 0x00};

bool readExactly(int fd, uint8_t* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, buffer + done, n - done);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// Sends a ping over `fd` and reads its two-byte answer on each iteration.
void pingEachIteration(benchmark::State& state, int fd, const char* brokenMessage) {
    uint8_t reply[2];
    for (auto _ : state) {
        if (::send(fd, kPing, 2, MSG_NOSIGNAL) != 2 || !readExactly(fd, reply, 2)) {
            state.SkipWithError(brokenMessage);
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

// The emulated hub answering on one end of a socketpair; the caller talks over `ours` and closes it.
struct EmulatedHubOnSocketpair {
    hubemu::HubEmulator emu{hubemu::HubProfile::goldfinch()};
    int ours = -1;
    std::optional<hubemu::StreamRunner> runner;

    bool open() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
        ours = sv[0];
        runner.emplace(emu, sv[1]);
        return true;
    }
};

// A socket stream for the link, read as the library's TCP stream reads: each receive takes what the
// socket has (reads never wait; the reader sleeps on the socket), and bytes are handed out from that
// buffer. Writes go to the socket's buffer, so the link may write from the putting thread.
struct SocketpairStream {
    int fd;
    uint8_t received[2048];
    uint32_t count = 0;
    uint32_t position = 0;
};

oErr socketGet(uint8_t* byte, void* reference) {
    auto& s = *static_cast<SocketpairStream*>(reference);
    if (s.position == s.count) {
        const ssize_t n = ::recv(s.fd, s.received, sizeof s.received, MSG_DONTWAIT);
        if (n == 0) return oErrConnection;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? oErrNotReady : oErrIO;
        s.count = static_cast<uint32_t>(n);
        s.position = 0;
    }
    *byte = s.received[s.position++];
    return oErrNone;
}

oErr socketWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    const int fd = static_cast<SocketpairStream*>(reference)->fd;
    return ::send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) ? oErrNone : oErrWrite;
}

oErr socketPut(uint8_t byte, void* reference) {
    return socketWrite(&byte, 1, reference, nullptr);
}

oErr socketWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    return oStream_PollDescriptor(static_cast<SocketpairStream*>(reference)->fd, wakeFd, timeoutMs);
}

oErr socketDelete(void* reference) {
    auto* s = static_cast<SocketpairStream*>(reference);
    ::close(s->fd);
    delete s;
    return oErrNone;
}

bool isPingAnswer(const oPacket* p, void* reference) {
    return p->length == 0 && p->address == *static_cast<uint8_t*>(reference);
}

void BarePingSocketpair(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = sv[1]] {
        uint8_t in[2];
        const uint8_t answer[2] = {0x06, 0x00};
        while (readExactly(fd, in, 2))
            if (::send(fd, answer, 2, MSG_NOSIGNAL) != 2) break;
    });
    pingEachIteration(state, sv[0], "socketpair broke");
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
}

void EmulatorPingSocketpair(benchmark::State& state) {
    EmulatedHubOnSocketpair hub;
    if (!hub.open()) {
        state.SkipWithError("socketpair");
        return;
    }
    pingEachIteration(state, hub.ours, "emulator connection broke");
    ::close(hub.ours);
}

void LinkPingEmulator(benchmark::State& state) {
    EmulatedHubOnSocketpair hub;
    if (!hub.open()) {
        state.SkipWithError("socketpair");
        return;
    }
    hubemu::HubEmulator& emu = hub.emu;
    oStream* stream = oStream_Create(socketGet, socketPut, socketWrite, socketDelete,
                                     new SocketpairStream{hub.ours, {}});
    if (stream) {
        stream->wait = socketWait;
        stream->writeBuffered = true;
    }
    uint32_t id = oLink_Create(stream);
    if (id == 0 || oLink_Sync(id) != oErrNone) {
        state.SkipWithError("link did not come up");
        if (id) oLink_Destroy(&id);
        return;
    }
    uint8_t module = emu.moduleAddress();
    const uint8_t none = 0;
    oPacket* ping = oPacket_CreateWithData(0xAD, 0, &none);
    for (auto _ : state) {
        oLink_PutPacket(id, ping);
        oPacket* answer = oLink_AwaitFirst(id, isPingAnswer, &module, 1000);
        if (!answer) {
            state.SkipWithError("no answer within 1 s");
            break;
        }
        oPacket_Destroy(&answer);
    }
    oPacket_Destroy(&ping);
    oLink_Destroy(&id);
}

} // namespace

BENCHMARK(BarePingSocketpair)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(EmulatorPingSocketpair)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LinkPingEmulator)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
