// Packets put on a link over a socketpair, as the peer reads them off the wire: a put may write its
// packet itself or leave it to the writer thread, and either way nothing overtakes what was put or
// queued before it.

#include "LinkTestStreams.h"
#include "link/oLink.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using helix::testwait::eventually;
using linktest::sendAll;

namespace {

constexpr uint8_t kModule = 6;
constexpr uint8_t kHeartbeat = 0x02;

// The link's stream over its socketpair end; each write notes the thread that made it.
struct WireEnd {
    int fd;
    std::mutex mutex;
    std::vector<std::thread::id> writers;
};

oErr wireGet(uint8_t* byte, void* reference) {
    const ssize_t n = ::recv(static_cast<WireEnd*>(reference)->fd, byte, 1, MSG_DONTWAIT);
    if (n == 1) return oErrNone;
    if (n == 0) return oErrConnection;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? oErrNotReady : oErrIO;
}

oErr wireWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    auto* end = static_cast<WireEnd*>(reference);
    {
        std::lock_guard lock(end->mutex);
        end->writers.push_back(std::this_thread::get_id());
    }
    return sendAll(end->fd, data, length) ? oErrNone : oErrConnection;
}

oErr wirePut(uint8_t byte, void* reference) {
    return wireWrite(&byte, 1, reference, nullptr);
}

oErr wireWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    return oStream_PollDescriptor(static_cast<WireEnd*>(reference)->fd, wakeFd, timeoutMs);
}

oErr wireDelete(void* reference) {
    ::close(static_cast<WireEnd*>(reference)->fd);
    return oErrNone;
}

using Wire = std::vector<uint8_t>;

// What the test threads put: module, length 3, thread + 1, sequence number.
bool isNumbered(const Wire& w) {
    return w.size() == 5 && w[0] == kModule;
}

bool isHeartbeatAnswer(const Wire& w) {
    return w.size() == 4 && w[0] == kModule && w[1] == 2 && w[2] == 0;
}

// The device's end: reads packets as they come and, when asked to, sends a heartbeat after every so many
// of them, so that the link's reader queues answers while puts go on.
class Peer {
public:
    Peer(int fd, int heartbeatEvery) : fd_(fd), heartbeatEvery_(heartbeatEvery) {
        reader_ = std::thread([this] { read(); });
    }
    ~Peer() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }

    // The packets read so far, in their wire form.
    std::vector<Wire> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return packets_.size();
    }
    size_t numberedCount() {
        std::lock_guard lock(mutex_);
        return numbered_;
    }
    // Waits until at least n numbered packets came, or the peer's end closed.
    bool awaitNumbered(size_t n) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return closed_ || numbered_ >= n; });
        return numbered_ >= n;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    size_t heartbeatsSent() {
        std::lock_guard lock(mutex_);
        return heartbeats_;
    }

private:
    bool readExactly(uint8_t* buffer, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = ::recv(fd_, buffer + done, n - done, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

    void read() {
        uint8_t header[2];
        while (readExactly(header, 2)) {
            Wire packet(header, header + 2);
            packet.resize(2 + header[1]);
            if (!readExactly(packet.data() + 2, header[1])) break;
            bool beat = false;
            uint8_t number = 0;
            {
                std::lock_guard lock(mutex_);
                if (isNumbered(packet)) ++numbered_;
                packets_.push_back(std::move(packet));
                if (heartbeatEvery_ > 0 && packets_.size() % heartbeatEvery_ == 0) {
                    beat = true;
                    number = static_cast<uint8_t>(2 * ++heartbeats_);
                }
            }
            arrived_.notify_all();
            const uint8_t heartbeat[4] = {kModule, 2, 0, number};
            if (beat && !sendAll(fd_, heartbeat, sizeof heartbeat)) break;
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        arrived_.notify_all();
    }

    int fd_;
    int heartbeatEvery_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Wire> packets_;
    size_t numbered_ = 0;
    size_t heartbeats_ = 0;
    bool closed_ = false;
    std::thread reader_;
};

Wire numbered(int thread, int sequence) {
    return {kModule, 3, static_cast<uint8_t>(thread + 1), static_cast<uint8_t>(sequence >> 8),
            static_cast<uint8_t>(sequence & 0xFF)};
}

oPacket packetOf(const Wire& wire) {
    oPacket p{};
    p.check = oPACKET_CHECK;
    p.address = wire[0];
    p.length = wire[1];
    p.count = static_cast<uint8_t>(p.length + oPACKET_HEADER_SIZE);
    std::copy(wire.begin() + 2, wire.end(), p.data);
    return p;
}

const Wire kRouteOn{0xAF, 1, 1};
const Wire kRouteOff{0xAF, 1, 0};

class LinkPutOrder : public ::testing::Test {
protected:
    // A running link (no sync needed: the stream is aligned from its first byte) and its peer.
    void open(int heartbeatEvery) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Small buffers make writes wait for the peer now and then, so puts meet a busy writer often.
        const int small = 4096;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        end.fd = sv[0];
        peer = std::make_unique<Peer>(sv[1], heartbeatEvery);
        oStream* stream = oStream_Create(wireGet, wirePut, wireWrite, wireDelete, &end);
        ASSERT_NE(stream, nullptr);
        stream->wait = wireWait;
        stream->writeBuffered = true;
        id = oLink_Create(stream);
        ASSERT_NE(id, 0u);
    }

    void TearDown() override {
        if (id) oLink_Destroy(&id);
        peer.reset();
    }

    WireEnd end{};
    std::unique_ptr<Peer> peer;
    uint32_t id = 0;
};

TEST_F(LinkPutOrder, PutsFromManyThreadsArriveEachInItsOrderAfterWhatWasQueuedBefore) {
    open(/*heartbeatEvery=*/7);
    ASSERT_EQ(oLink_PacketDebug_SetLogSize(id, 1 << 20), oErrNone);
    ASSERT_EQ(oLink_PacketDebug_Enable(id), oErrNone);
    constexpr int kEach = 1500;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const size_t before = peer->count();
        // The out FIFO drops its oldest packet beyond 1000, so the puts keep within some hundreds of
        // what the peer has read.
        std::atomic<size_t> put{peer->numberedCount()};
        std::vector<std::thread> putters;
        for (int t = 0; t < threads; ++t) {
            putters.emplace_back([this, t, &put] {
                for (int i = 0; i < kEach; ++i) {
                    const oPacket p = packetOf(numbered(t, i));
                    if (oLink_PutPacket(id, &p) != oErrNone) ADD_FAILURE() << "put refused";
                    const size_t ahead = ++put;
                    if (i % 50 == 49 && ahead > 400 && !peer->awaitNumbered(ahead - 400)) {
                        ADD_FAILURE() << "the peer's end closed";
                        return;
                    }
                }
            });
        }
        for (std::thread& putter : putters)
            putter.join();
        std::vector<Wire> wire;
        ASSERT_TRUE(eventually([&] {
            wire = peer->packets();
            return std::count_if(wire.begin() + static_cast<ptrdiff_t>(before), wire.end(), isNumbered) >=
                   threads * kEach;
        }));
        std::map<int, int> next;
        for (size_t i = before; i < wire.size(); ++i) {
            if (!isNumbered(wire[i])) continue;
            const int thread = wire[i][2] - 1;
            ASSERT_EQ(wire[i][3] << 8 | wire[i][4], next[thread]) << "thread " << thread << ", packet " << i;
            ++next[thread];
        }
        for (int t = 0; t < threads; ++t)
            EXPECT_EQ(next[t], kEach) << "thread " << t;
    }
    // Every heartbeat so far is answered (from the link's reader, through the queue, among the puts).
    const size_t beats = peer->heartbeatsSent();
    ASSERT_GT(beats, 0u);
    EXPECT_TRUE(eventually([&] {
        const std::vector<Wire> wire = peer->packets();
        return static_cast<size_t>(std::count_if(wire.begin(), wire.end(), isHeartbeatAnswer)) >= beats;
    }));
    ASSERT_EQ(oLink_Stop(id), oErrNone);
    ASSERT_TRUE(eventually([&] { return peer->count() > 0 && peer->packets().back() == kRouteOff; }));

    const std::vector<Wire> wire = peer->packets();
    // The route-on packet queued as the link started went out before any put.
    EXPECT_EQ(wire.front(), kRouteOn);
    size_t answers = 0;
    for (const Wire& w : wire) {
        if (!isHeartbeatAnswer(w)) continue;
        ++answers;
        EXPECT_EQ(w[3], static_cast<uint8_t>(2 * answers + 2)) << "answer " << answers;
    }
    EXPECT_GE(answers, beats);

    // The log lists the sent packets in wire order, whoever wrote them.
    std::vector<Wire> logged;
    uint8_t tag = 0;
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    while (oLink_PacketDebug_Read(id, &tag, &length, buffer) == oErrNone) {
        if (tag == 1) logged.emplace_back(buffer, buffer + length);
        length = sizeof buffer;
    }
    ASSERT_GE(logged.size(), static_cast<size_t>(5 * kEach));
    ASSERT_LE(logged.size(), wire.size());
    EXPECT_TRUE(std::equal(logged.rbegin(), logged.rend(), wire.rbegin()));
}

TEST_F(LinkPutOrder, AStopSendsWhatWasPutThenRoutesOff) {
    open(/*heartbeatEvery=*/0);
    constexpr int kCount = 500;
    for (int i = 0; i < kCount; ++i) {
        const oPacket p = packetOf(numbered(0, i));
        ASSERT_EQ(oLink_PutPacket(id, &p), oErrNone);
    }
    ASSERT_EQ(oLink_Stop(id), oErrNone);
    const oPacket late = packetOf(numbered(0, kCount));
    EXPECT_EQ(oLink_PutPacket(id, &late), oErrCancel); // a stopped link takes nothing more
    oLink_Destroy(&id);
    ASSERT_TRUE(eventually([&] { return peer->closed(); }));

    std::vector<Wire> expected{kRouteOn};
    for (int i = 0; i < kCount; ++i)
        expected.push_back(numbered(0, i));
    expected.push_back(kRouteOff);
    EXPECT_EQ(peer->packets(), expected);
}

TEST_F(LinkPutOrder, APutOnAnIdleLinkIsWrittenByThePuttingThread) {
    open(/*heartbeatEvery=*/0);
    ASSERT_TRUE(eventually([&] { return peer->count() >= 1; }));
    // The writer thread may still hold the stream for a moment after the route-on packet went out, so a
    // put may queue; each probe is awaited before the next.
    bool wroteItself = false;
    for (int i = 0; i < 1000 && !wroteItself; ++i) {
        const size_t before = peer->count();
        const oPacket p = packetOf(numbered(0, i));
        ASSERT_EQ(oLink_PutPacket(id, &p), oErrNone);
        ASSERT_TRUE(eventually([&] { return peer->count() > before; }));
        std::lock_guard lock(end.mutex);
        wroteItself = end.writers.back() == std::this_thread::get_id();
    }
    EXPECT_TRUE(wroteItself);
}

} // namespace
