// Client links of the broker under resets, stops and several users at once: no user touches what a
// reset released, a stop never waits for the client stream's read or for a user that keeps putting,
// and one user giving up loses no answer of another's.

#include "BrokerServerFixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

using namespace brokertest;
using namespace std::chrono_literals;

namespace clientlinklifetime {

constexpr uint8_t kOptModel = 8, kOptSerial = 9;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class ClientLinkLifetime : public BrokerServerFixture {
protected:
    // A second use of a client link, as a second Link connected through the first one takes it.
    uint32_t shareClient(uint32_t client) {
        const uint32_t id = oLink_CreateClient(0, 0, client);
        EXPECT_EQ(id, client);
        clients.push_back(id);
        return id;
    }

    // The answer to a System-class get of that option, within the wait.
    std::optional<uint32_t> awaitSystemValue(uint32_t client, uint8_t option, uint32_t waitMs) {
        oPacket* reply = oLink_AwaitFirst(client, answersOption, &option, waitMs);
        if (!reply) return std::nullopt;
        const oPacket copy = *reply;
        oPacket_Destroy(&reply);
        return systemValue(copy, option);
    }

    // A get through the client link that the device answers.
    bool exchanges(uint32_t client) {
        send(client, systemGet(kOptSerial));
        return awaitSystemValue(client, kOptSerial, 3000) == emu->profile().serialNumber;
    }

    static bool answersOption(const oPacket* packet, void* option) {
        return packet->length >= 3 && packet->data[0] == hubemu::kClassSystem &&
               packet->data[1] == *static_cast<uint8_t*>(option);
    }

    // Runs the work in rounds for at least the given time (and at least a few rounds); the number of
    // rounds.
    static int repeatFor(std::chrono::milliseconds atLeast, const std::function<void()>& round) {
        const auto end = std::chrono::steady_clock::now() + atLeast;
        int rounds = 0;
        while (rounds < 3 || std::chrono::steady_clock::now() < end) {
            round();
            ++rounds;
        }
        return rounds;
    }
};

// Two users loop as the class-level Link does (put, wait briefly, give up: forget the answers and drain
// them) while a third resets the link under them: no forget may reach the stream the reset released.
TEST_F(ClientLinkLifetime, ForgettingAnswersWhileTheLinkResetsTouchesNoReleasedStream) {
    const uint32_t client = newClient();
    shareClient(client);
    emu->changeFaults([](hubemu::Faults& f) { f.silent = true; }); // every wait runs out
    std::atomic<bool> done{false};
    std::atomic<int> forgets{0};
    auto user = [&] {
        const oPacket request = systemGet(kOptModel);
        while (!done.load()) {
            oLink_PutPacket(client, &request);
            if (oPacket* reply = oLink_AwaitFirst(client, drainAll, nullptr, 50)) {
                oPacket_Destroy(&reply);
                continue;
            }
            oLink_ForgetAnswers(client);
            oLink_DrainPackets(client, drainAll, nullptr);
            ++forgets;
        }
    };
    std::thread a(user), b(user);
    std::atomic<int> failedResets{0};
    repeatFor(1500ms, [&] {
        const int before = forgets.load();
        if (oLink_Reset(client) != oErrNone) ++failedResets;
        // Each reset comes while the users are forgetting.
        eventually([&] { return forgets.load() > before + 2; });
    });
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(failedResets.load(), 0);
    // Requests that the users put as a reset closed their client may still be on their way to the
    // device, each answered at once now.
    emu->changeFaults([](hubemu::Faults& f) { f.silent = false; });
    send(client, systemGet(kOptSerial));
    EXPECT_EQ(awaitSystemValue(client, kOptSerial, 10000), emu->profile().serialNumber)
        << "the link must work on after the resets";
}

// Two holders of one client link reset it at the same moment, again and again: each reset waits for
// the other, so none releases the stream while the other's reader still reads it, and the link works on.
TEST_F(ClientLinkLifetime, TwoResetsAtOnceTakeTurns) {
    const uint32_t client = newClient();
    shareClient(client);
    ASSERT_TRUE(exchanges(client));
    std::atomic<int> failedResets{0};
    repeatFor(1500ms, [&] {
        std::atomic<int> ready{0};
        auto resetter = [&] {
            ++ready;
            while (ready.load() < 2) {
            }
            if (oLink_Reset(client) != oErrNone) ++failedResets;
        };
        std::thread first(resetter), second(resetter);
        first.join();
        second.join();
    });
    EXPECT_EQ(failedResets.load(), 0);
    EXPECT_EQ(oLink_GetStatus(client), oLinkStatusRunning);
    EXPECT_TRUE(exchanges(client));
}

// Users of one client link: B asks, A gives up on a wait of its own 20 ms later and forgets its
// answers. The device answers B's request late, but well within B's wait: B gets it.
TEST_F(ClientLinkLifetime, OneUserGivingUpDropsNoAnswerOfAnother) {
    const uint32_t client = newClient();
    shareClient(client);
    ASSERT_TRUE(exchanges(client));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        emu->changeFaults([](hubemu::Faults& f) { f.lateNextReply = 300ms; });
        std::optional<uint32_t> answerOfB;
        std::atomic<bool> asked{false};
        std::thread b([&] {
            send(client, systemGet(kOptSerial));
            asked = true;
            answerOfB = awaitSystemValue(client, kOptSerial, 2000);
        });
        while (!asked.load()) {
        }
        std::this_thread::sleep_for(20ms);
        uint8_t nothing = 0xEE; // an option nobody asked for: A's wait runs out
        EXPECT_EQ(oLink_AwaitFirst(client, answersOption, &nothing, 1), nullptr);
        EXPECT_EQ(oLink_ForgetAnswers(client), oErrNone);
        b.join();
        EXPECT_EQ(answerOfB, emu->profile().serialNumber) << "A's time-out dropped B's answer";
    }
}

// Resets, stops and destroys of a client link used to wait for the client stream's read to run out
// (a second); now each wakes the reader at once. The bound only catches that wait: ten of them took
// ten seconds.
TEST_F(ClientLinkLifetime, AClientLinkStopsWithoutWaitingForItsRead) {
    constexpr int kRounds = 9;
    std::chrono::steady_clock::duration spent{};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        uint32_t id = oLink_CreateClient(kLoopback, port, 0);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(exchanges(id)); // the reader now waits for the next frame
        const auto start = std::chrono::steady_clock::now();
        switch (round % 3) {
        case 0:
            EXPECT_EQ(oLink_Stop(id), oErrNone);
            break;
        case 1:
            EXPECT_EQ(oLink_Reset(id), oErrNone);
            break;
        default:
            EXPECT_EQ(oLink_Destroy(&id), oErrNone);
            break;
        }
        spent += std::chrono::steady_clock::now() - start;
        if (round % 3 == 1) {
            EXPECT_TRUE(exchanges(id)) << "a reset link works on";
        }
        if (id) oLink_Destroy(&id);
    }
    EXPECT_LT(spent, 4s) << "stopping " << kRounds << " client links took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
}

// The broker reads the device link's FIFOs for every request, and clients put and drain theirs, while
// the device link is reset under them: nobody reads a FIFO name while the reset writes it.
TEST_F(ClientLinkLifetime, ExchangesGoOnWhileTheDeviceLinkResets) {
    const uint32_t client = newClient();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread user([&] {
        while (!done.load()) {
            send(client, systemGet(kOptSerial));
            if (awaitSystemValue(client, kOptSerial, 100)) {
                ++answered;
            } else {
                oLink_ForgetAnswers(client);
                oLink_DrainPackets(client, drainAll, nullptr);
            }
        }
    });
    std::atomic<int> failedResets{0};
    repeatFor(1000ms, [&] {
        const int before = answered.load();
        if (oLink_Reset(deviceLink) != oErrNone) ++failedResets;
        eventually([&] { return answered.load() > before; });
    });
    done = true;
    user.join();
    EXPECT_EQ(failedResets.load(), 0);
    EXPECT_TRUE(exchanges(client));
}

// A slow device and a client that gives up on each request after a short wait: the requests it gave
// up on while they waited at the broker never reach the device, so they hold up no fresh request.
TEST_F(ClientLinkLifetime, RequestsGivenUpByTheirClientNeverReachTheDevice) {
    const uint32_t client = newClient(), other = newClient();
    ASSERT_TRUE(exchanges(client));
    // The first request keeps the device busy while the abandoned ones wait at the broker.
    emu->changeFaults([](hubemu::Faults& f) { f.lateNextReply = 1500ms; });
    const size_t before = emu->received().size();
    send(client, systemGet(kOptModel));
    ASSERT_TRUE(eventually([&] { return emu->received().size() > before; }));
    constexpr uint8_t kAbandoned[] = {1, 2, 3, 4, 5};
    for (uint8_t option : kAbandoned) {
        send(client, systemGet(option));
        EXPECT_FALSE(awaitSystemValue(client, option, 30));
        oLink_ForgetAnswers(client);
        oLink_DrainPackets(client, drainAll, nullptr);
    }
    // A fresh request of another client comes right after the one the device works on.
    send(other, systemGet(kOptSerial));
    EXPECT_EQ(awaitSystemValue(other, kOptSerial, 3000), emu->profile().serialNumber);
    for (const hubemu::Packet& p : emu->received()) {
        if (p.data.size() != 3 || p.data[0] != hubemu::kClassSystem) continue;
        const uint8_t option = p.data[1] & 0x3F;
        EXPECT_TRUE(std::find(std::begin(kAbandoned), std::end(kAbandoned), option) == std::end(kAbandoned))
            << "the device got request " << int(option) << ", given up before it was sent";
    }
}

// A client link made before its broker listens: ZeroMQ would never try again, so the link must say
// that it has no connection instead of taking requests that go nowhere.
TEST_F(ClientLinkLifetime, AClientWithoutItsBrokerReportsTheLostConnection) {
    // A port bound but never listened on: connections are refused, and no other test takes it.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    uint32_t id = oLink_CreateClient(kLoopback, ntohs(address.sin_port), 0);
    ASSERT_NE(id, 0u) << "a client is made whether or not its broker listens";
    send(id, systemGet(kOptModel));
    EXPECT_TRUE(eventually([&] { return oLink_GetStatus(id) == oLinkStatusStreamError; }));
    oLink_Destroy(&id);
    close(holder);
}

} // namespace clientlinklifetime
