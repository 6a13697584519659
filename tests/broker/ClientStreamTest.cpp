// The client stream against a bare ROUTER standing in for a broker server.

#include "BrokerServerFixture.h"
#include "BrokerTestSockets.h"
#include "ProcessSockets.h"
#include "broker/oStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace brokertest;

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A request as the stand-in broker received it: the client's identity, the packet frame and the ticket
// frame (empty when the request came without one).
struct Request {
    zframe_t* identity = nullptr;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> ticket;
};

std::optional<Request> receiveRequest(zsock_t* router, int waitMs = 5000) {
    zsock_set_rcvtimeo(router, waitMs);
    zmsg_t* message = zmsg_recv(router);
    if (!message) return std::nullopt;
    Request request;
    request.identity = zmsg_pop(message);
    if (zframe_t* frame = zmsg_pop(message)) {
        request.packet.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
    }
    if (zframe_t* frame = zmsg_pop(message)) {
        request.ticket.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
    }
    zmsg_destroy(&message);
    return request;
}

// Answers as the broker does: [identity, content, ticket].
void answer(zsock_t* router, zframe_t* identity, const std::vector<uint8_t>& content,
            const std::vector<uint8_t>& ticket) {
    zframe_send(&identity, router, ZFRAME_MORE | ZFRAME_REUSE);
    zframe_t* frame = zframe_new(content.data(), content.size());
    zframe_send(&frame, router, ZFRAME_MORE);
    frame = zframe_new(ticket.data(), ticket.size());
    zframe_send(&frame, router, 0);
}

// The request numbered i (its number in its data bytes) and the answer that belongs to it, both of one
// length whatever the number.
oPacket numberedRequest(uint32_t i) {
    return makePacket(6, {0x25, uint8_t(i >> 8), uint8_t(i), 0x21});
}
std::vector<uint8_t> answerTo(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> content = request;
    for (size_t i = 1; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(~content[i]);
    return content;
}

uint32_t ticketNumber(const std::vector<uint8_t>& ticket) {
    uint32_t number = 0;
    if (ticket.size() == sizeof number) std::memcpy(&number, ticket.data(), sizeof number);
    return number;
}

class ClientStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        oBroker_PrepareCZMQ();
        router_ = zsock_new(ZMQ_ROUTER);
        ASSERT_NE(router_, nullptr);
        const int port = zsock_bind(router_, "tcp://127.0.0.1:*");
        ASSERT_GT(port, 0);
        port_ = static_cast<uint16_t>(port);
    }
    void TearDown() override {
        if (stream_) oStream_Destroy(&stream_);
        zsock_destroy(&router_);
    }

    void connect() { ASSERT_EQ(oStream_CreateClient(kLoopback, port_, &stream_), oErrNone); }

    // Takes a port with a socket that never listens and makes it the one to connect to: connections are
    // refused, and no other test can take the port meanwhile. The socket, or -1.
    int holdAPortNobodyListensOn() {
        const int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        socklen_t size = sizeof address;
        if (holder < 0 || bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (holder >= 0) close(holder);
            return -1;
        }
        port_ = ntohs(address.sin_port);
        return holder;
    }

    // Writes one packet and returns the identity the router saw it under.
    zframe_t* writeAndReceive(const oPacket& packet, std::vector<uint8_t>* content = nullptr) {
        const auto wire = wireOf(packet);
        EXPECT_EQ(
            stream_->write(wire.data(), static_cast<uint32_t>(wire.size()), stream_->reference, stream_),
            oErrNone);
        zsock_set_rcvtimeo(router_, 2000);
        zmsg_t* message = zmsg_recv(router_);
        if (!message) return nullptr;
        zframe_t* identity = zmsg_pop(message);
        zframe_t* frame = zmsg_pop(message);
        if (content && frame) content->assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        zmsg_destroy(&message);
        return identity;
    }

    // One byte, as a link's reader takes it: a get, and when nothing is there, a wait of up to a second
    // on the stream and a get again.
    oErr get(uint8_t* byte) { return getFrom(stream_, byte); }
    static oErr getFrom(oStream* stream, uint8_t* byte) {
        const oErr result = stream->get(byte, stream->reference);
        if (result != oErrNotReady) return result;
        const oErr waited = stream->wait(stream->reference, -1, 1000);
        if (waited != oErrNone) return waited;
        return stream->get(byte, stream->reference);
    }

    // Reads up to count bytes; stops early at a read error (kept in *stoppedBy) or after several reads in
    // a row found nothing (each waits up to a second).
    std::vector<uint8_t> readBytes(size_t count, oErr* stoppedBy = nullptr) {
        std::vector<uint8_t> bytes;
        oErr result = oErrNone;
        for (int idle = 0; bytes.size() < count && idle < 10;) {
            uint8_t byte = 0;
            result = get(&byte);
            if (result == oErrNone) {
                bytes.push_back(byte);
                idle = 0;
            } else if (result == oErrNotReady) {
                ++idle;
            } else {
                break;
            }
        }
        if (stoppedBy) *stoppedBy = result;
        return bytes;
    }

    oErr write(const std::vector<uint8_t>& wire) {
        return stream_->write(wire.data(), static_cast<uint32_t>(wire.size()), stream_->reference, stream_);
    }

    zsock_t* router_ = nullptr;
    uint16_t port_ = 0;
    oStream* stream_ = nullptr;
};

TEST_F(ClientStreamTest, WritesWholePacketsAndReadsFramesByteByByte) {
    connect();
    const oPacket request = makePacket(6, {0x25, 0x45, 0x21});
    std::vector<uint8_t> content;
    zframe_t* identity = writeAndReceive(request, &content);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(content, wireOf(request));

    // A 4000-byte batch reads as 4000 consecutive bytes, and the next answer follows it.
    std::vector<uint8_t> batch(4000);
    for (size_t i = 0; i < batch.size(); ++i)
        batch[i] = static_cast<uint8_t>(i * 7);
    zframe_send(&identity, router_, ZFRAME_MORE | ZFRAME_REUSE);
    zframe_t* frame = zframe_new(batch.data(), batch.size());
    zframe_send(&frame, router_, 0);
    const auto answer = wireOf(makePacket(6, {0x25, 0x01, 0x01, 0x07}));
    zframe_send(&identity, router_, ZFRAME_MORE);
    frame = zframe_new(answer.data(), answer.size());
    zframe_send(&frame, router_, 0);

    std::vector<uint8_t> read;
    uint8_t byte = 0;
    while (read.size() < batch.size() + answer.size() && get(&byte) == oErrNone)
        read.push_back(byte);
    ASSERT_EQ(read.size(), batch.size() + answer.size());
    EXPECT_TRUE(std::equal(batch.begin(), batch.end(), read.begin()));
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), read.begin() + batch.size()));
}

TEST_F(ClientStreamTest, AReadWithNothingArrivingIsNotReady) {
    connect();
    uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream_->get(&byte, stream_->reference), oErrNotReady);
    EXPECT_EQ(stream_->wait(stream_->reference, -1, 100), oErrNotReady);
    EXPECT_EQ(get(&byte), oErrNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The link's reader sleeps in the stream's wait; a stop or a sync request wakes it through the link's
// wake descriptor at once, whatever the wait's time-out.
TEST_F(ClientStreamTest, AWaitEndsWhenTheLinkWakesIt) {
    connect();
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    uint8_t byte = 0;
    EXPECT_EQ(stream_->get(&byte, stream_->reference), oErrNotReady);
    std::thread waker([wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream_->wait(stream_->reference, wake, 60000), oErrCancel);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    waker.join();
    close(wake);
}

TEST_F(ClientStreamTest, PutIsRefusedAndBadArgumentsAreErrors) {
    connect();
    EXPECT_EQ(stream_->put(0x06, stream_->reference), oErrUnimplemented);
    EXPECT_EQ(stream_->write(nullptr, 3, stream_->reference, stream_), oErrParam);
    EXPECT_EQ(oStream_CreateClient(kLoopback, port_, nullptr), oErrParam);
}

// A server that is not there fails no creation, but ZeroMQ would not try to connect again for years:
// the reads report the lost connection instead of waiting for answers that cannot come.
TEST_F(ClientStreamTest, AServerThatIsNotThereFailsNoCreationAndIsALostConnection) {
    const int holder = holdAPortNobodyListensOn();
    ASSERT_GE(holder, 0);
    connect();
    const auto wire = wireOf(makePacket(0xAD, {}));
    EXPECT_EQ(stream_->write(wire.data(), static_cast<uint32_t>(wire.size()), stream_->reference, stream_),
              oErrNone);
    uint8_t byte = 0;
    oErr result = oErrNotReady;
    for (int i = 0; i < 30 && result == oErrNotReady; ++i)
        result = get(&byte);
    EXPECT_EQ(result, oErrConnection);
    close(holder);
}

TEST_F(ClientStreamTest, AWriteThatCannotBeSentIsReported) {
    // Nothing listens on the port: the packets queue in the client until its queue is full, and from then
    // on a write cannot be sent.
    const int holder = holdAPortNobodyListensOn();
    ASSERT_GE(holder, 0);
    connect();
    const auto wire = wireOf(makePacket(6, {0x25, 0x45, 0x21}));
    oErr result = oErrNone;
    for (int i = 0; i < 10000 && result == oErrNone; ++i)
        result = stream_->write(wire.data(), static_cast<uint32_t>(wire.size()), stream_->reference, stream_);
    EXPECT_EQ(result, oErrWrite);
    close(holder);
}

TEST_F(ClientStreamTest, ABrokerThatWentAwayIsALostConnectionNotTheNextBrokerOnItsPort) {
    connect();
    zframe_t* identity = writeAndReceive(makePacket(0xAD, {}));
    ASSERT_NE(identity, nullptr) << "the client must have been connected";
    zframe_destroy(&identity);
    zsock_destroy(&router_);
    router_ = routerOnPort(port_);
    ASSERT_NE(router_, nullptr);

    // The loss is reported, and within a bounded time (each read waits up to a second; the bound leaves
    // room for a busy machine, where ZeroMQ's I/O thread may take a while to see the close).
    uint8_t byte = 0;
    oErr result = oErrNotReady;
    for (int i = 0; i < 30 && result == oErrNotReady; ++i)
        result = get(&byte);
    EXPECT_EQ(result, oErrConnection);
    const auto wire = wireOf(makePacket(6, {0x25, 0x45, 0x21}));
    EXPECT_EQ(stream_->write(wire.data(), static_cast<uint32_t>(wire.size()), stream_->reference, stream_),
              oErrNone);
    EXPECT_FALSE(receiveFrame(router_, 1500)) << "the client reached the broker that took the port";
    EXPECT_EQ(get(&byte), oErrConnection) << "a lost connection stays lost";
}

// The link's writer and reader thread use the stream at once, with many requests on their way: every
// request reaches the broker whole with the next ticket, and every answer reaches the reader whole, in
// order, as the answer to its own request.
TEST_F(ClientStreamTest, AWriterAndAReaderAtOnceEachAnswerReachesItsOwnRequest) {
    connect();
    constexpr uint32_t kRequests = 3000;
    // Requests ahead of the answers read at most: a broker drops the answers of a client that does not
    // keep up, and so does this one's router once the queues towards the client are full.
    constexpr uint32_t kOnTheirWay = 200;
    const size_t answerSize = answerTo(wireOf(numberedRequest(0))).size();

    std::atomic<uint32_t> badRequests{0}, writeFailures{0}, answered{0};
    std::atomic<uint32_t> answersRead{0};
    std::atomic<bool> readerDone{false};
    std::thread broker([&] {
        for (uint32_t i = 0; i < kRequests; ++i) {
            auto request = receiveRequest(router_);
            if (!request) break;
            if (request->packet != wireOf(numberedRequest(i)) || ticketNumber(request->ticket) != i + 1)
                ++badRequests;
            answer(router_, request->identity, answerTo(request->packet), request->ticket);
            zframe_destroy(&request->identity);
            ++answered;
        }
    });
    std::thread writer([&] {
        for (uint32_t i = 0; i < kRequests; ++i) {
            while (i - answersRead.load() >= kOnTheirWay && !readerDone.load())
                std::this_thread::yield();
            if (write(wireOf(numberedRequest(i))) != oErrNone) ++writeFailures;
        }
    });
    std::vector<uint8_t> read;
    oErr result = oErrNone;
    for (int idle = 0; read.size() < kRequests * answerSize && idle < 10;) {
        uint8_t byte = 0;
        result = get(&byte);
        if (result == oErrNotReady) {
            ++idle;
            continue;
        }
        if (result != oErrNone) break;
        idle = 0;
        read.push_back(byte);
        if (read.size() % answerSize == 0) ++answersRead;
    }
    readerDone.store(true);
    writer.join();
    broker.join();

    EXPECT_EQ(writeFailures.load(), 0u);
    EXPECT_EQ(badRequests.load(), 0u) << "requests reached the broker torn, out of order or mis-ticketed";
    EXPECT_EQ(answered.load(), kRequests);
    ASSERT_EQ(read.size(), kRequests * answerSize) << "reading stopped with " << result;
    for (uint32_t i = 0; i < kRequests; ++i) {
        const auto expected = answerTo(wireOf(numberedRequest(i)));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), read.begin() + i * answerSize))
            << "answer " << i << " is not the answer to request " << i;
    }
}

// Answers to the requests written before a forget are dropped when they come; the answer to a request
// written after it still reaches the reader.
TEST_F(ClientStreamTest, AnswersToForgottenRequestsAreDropped) {
    connect();
    std::vector<Request> requests;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(write(wireOf(numberedRequest(i))), oErrNone);
        auto request = receiveRequest(router_);
        ASSERT_TRUE(request);
        requests.push_back(std::move(*request));
    }
    // The writes went for no user of a link: user 0. The broker hears that the client gave them up.
    oStream_ForgetClientAnswers(stream_, 0);
    auto givenUp = receiveRequest(router_);
    ASSERT_TRUE(givenUp);
    EXPECT_TRUE(givenUp->packet.empty());
    zframe_destroy(&givenUp->identity);
    ASSERT_EQ(write(wireOf(numberedRequest(3))), oErrNone);
    auto last = receiveRequest(router_);
    ASSERT_TRUE(last);
    requests.push_back(std::move(*last));
    for (auto& request : requests) {
        answer(router_, request.identity, answerTo(request.packet), request.ticket);
        zframe_destroy(&request.identity);
    }
    const auto expected = answerTo(wireOf(numberedRequest(3)));
    EXPECT_EQ(readBytes(expected.size()), expected);
    uint8_t byte = 0;
    EXPECT_EQ(get(&byte), oErrNotReady) << "a forgotten answer was read";
}

// Requests written for two users: one user's forget drops the answers to its own requests only, and
// tells the broker which of its requests it gave up (an empty frame, then its tickets).
TEST_F(ClientStreamTest, AForgetCoversOnlyTheForgettingUsersRequests) {
    connect();
    constexpr uint64_t kUserA = 11, kUserB = 12;
    std::vector<Request> requests;
    for (uint32_t i = 0; i < 4; ++i) {
        stream_->writeUser = i % 2 == 0 ? kUserA : kUserB;
        ASSERT_EQ(write(wireOf(numberedRequest(i))), oErrNone);
        auto request = receiveRequest(router_);
        ASSERT_TRUE(request);
        requests.push_back(std::move(*request));
    }
    stream_->writeUser = 0;
    oStream_ForgetClientAnswers(stream_, kUserA);
    auto givenUp = receiveRequest(router_);
    ASSERT_TRUE(givenUp);
    EXPECT_TRUE(givenUp->packet.empty());
    std::vector<uint8_t> expectedTickets;
    for (uint32_t i : {0u, 2u})
        expectedTickets.insert(expectedTickets.end(), requests[i].ticket.begin(), requests[i].ticket.end());
    EXPECT_EQ(givenUp->ticket, expectedTickets) << "the tickets of A's requests";
    zframe_destroy(&givenUp->identity);

    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < requests.size(); ++i) {
        const auto content = answerTo(requests[i].packet);
        if (i % 2 == 1) expected.insert(expected.end(), content.begin(), content.end());
        answer(router_, requests[i].identity, content, requests[i].ticket);
        zframe_destroy(&requests[i].identity);
    }
    EXPECT_EQ(readBytes(expected.size()), expected) << "B's answers, and only those";
    uint8_t byte = 0;
    EXPECT_EQ(get(&byte), oErrNotReady) << "an answer A gave up on was read";
}

// The stream tells the reader whom the frame it reads out answers, and whether that user has given up
// on it since: a forget while an answer of its user's is half read marks that answer given up, so the
// reader drops it however late it passes it on; another user's forget leaves it be.
TEST_F(ClientStreamTest, AForgetMarksTheUsersAnswerBeingReadOutAsGivenUp) {
    connect();
    constexpr uint64_t kUserA = 21, kUserB = 22;
    ASSERT_NE(stream_->answerFor, nullptr);
    auto answerFor = [&](uint64_t* user) { return stream_->answerFor(stream_->reference, user); };
    stream_->writeUser = kUserA;
    ASSERT_EQ(write(wireOf(numberedRequest(0))), oErrNone);
    stream_->writeUser = 0;
    auto request = receiveRequest(router_);
    ASSERT_TRUE(request);
    const auto content = answerTo(request->packet);
    answer(router_, request->identity, content, request->ticket);
    zframe_destroy(&request->identity);

    ASSERT_EQ(readBytes(1), std::vector<uint8_t>(content.begin(), content.begin() + 1));
    uint64_t user = 0;
    EXPECT_TRUE(answerFor(&user));
    EXPECT_EQ(user, kUserA);
    oStream_ForgetClientAnswers(stream_, kUserB);
    EXPECT_TRUE(answerFor(&user)) << "another user's forget";
    oStream_ForgetClientAnswers(stream_, kUserA);
    EXPECT_FALSE(answerFor(&user)) << "A's answer is half read as A gives up";
    EXPECT_EQ(user, kUserA);
    EXPECT_EQ(readBytes(content.size() - 1), std::vector<uint8_t>(content.begin() + 1, content.end()));
    EXPECT_FALSE(answerFor(&user)) << "the whole answer was read out after A gave up";
    uint8_t byte = 0;
    EXPECT_EQ(stream_->get(&byte, stream_->reference), oErrNotReady); // the reader asks for the next frame
    EXPECT_TRUE(answerFor(&user)) << "no frame is being read out";
    EXPECT_EQ(user, 0u);
}

// Answers that arrived before the broker went are all read out first; only then is the loss reported,
// and from then on at every read.
TEST_F(ClientStreamTest, AnswersThatCameBeforeTheLossAreReadBeforeItIsReported) {
    connect();
    constexpr uint32_t kAnswers = 50;
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < kAnswers; ++i) {
        ASSERT_EQ(write(wireOf(numberedRequest(i))), oErrNone);
        auto request = receiveRequest(router_);
        ASSERT_TRUE(request);
        const auto content = answerTo(request->packet);
        expected.insert(expected.end(), content.begin(), content.end());
        answer(router_, request->identity, content, request->ticket);
        zframe_destroy(&request->identity);
    }
    // The router's close waits until its answers are on their way, then ends the connection. ZeroMQ
    // closes the client's end once it has taken in everything before the end and reported the loss, so
    // the loss is known before the first read.
    zsock_set_linger(router_, 5000);
    zsock_destroy(&router_);
    ASSERT_TRUE(eventually([&] { return tcpSocketsOfThisProcessTo(port_) == 0; }));

    oErr stoppedBy = oErrNone;
    EXPECT_EQ(readBytes(expected.size(), &stoppedBy), expected) << "reading stopped with " << stoppedBy;
    uint8_t byte = 0;
    oErr result = oErrNotReady;
    for (int i = 0; i < 30 && result == oErrNotReady; ++i)
        result = get(&byte);
    EXPECT_EQ(result, oErrConnection);
    EXPECT_EQ(get(&byte), oErrConnection);
}

// Every TCP connection of the process goes through ZeroMQ's one I/O thread, which also reports a client's
// lost connection to the client's monitor. A client closed just as its broker goes must not leave that
// thread trying to report to a monitor that no longer listens: every later connection would wait with it.
TEST_F(ClientStreamTest, AClientClosedAsItsBrokerGoesLeavesOtherConnectionsWorking) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        zsock_t* broker = zsock_new(ZMQ_ROUTER);
        ASSERT_NE(broker, nullptr);
        const int port = zsock_bind(broker, "tcp://127.0.0.1:*");
        ASSERT_GT(port, 0);
        oStream* client = nullptr;
        ASSERT_EQ(oStream_CreateClient(kLoopback, static_cast<uint16_t>(port), &client), oErrNone);
        const auto wire = wireOf(makePacket(0xAD, {}));
        ASSERT_EQ(client->write(wire.data(), static_cast<uint32_t>(wire.size()), client->reference, client),
                  oErrNone);
        ASSERT_TRUE(receiveFrame(broker, 2000)) << "the client must have been connected";
        // Both at once, each round a little apart, so the broker's end closes at every point of the
        // client's closing.
        std::atomic<bool> go = false;
        std::thread closer([&] {
            while (!go.load()) {
            }
            for (int spin = 0; spin < round * 50; ++spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            zsock_destroy(&broker);
        });
        go.store(true);
        oStream_Destroy(&client);
        closer.join();
    }
    connect();
    zframe_t* identity = writeAndReceive(makePacket(0xAD, {}));
    EXPECT_NE(identity, nullptr) << "a new client no longer reaches its broker";
    zframe_destroy(&identity);
}

TEST_F(ClientStreamTest, InternalPairsListenOnNoNetworkPort) {
    const auto before = listeningTcpSocketsOfThisProcess();
    connect();
    EXPECT_EQ(newListeningSockets(before, listeningTcpSocketsOfThisProcess()), 0u);
    zframe_t* identity = writeAndReceive(makePacket(0xAD, {}));
    EXPECT_NE(identity, nullptr) << "the pairs must still carry the traffic";
    zframe_destroy(&identity);
}

} // namespace
