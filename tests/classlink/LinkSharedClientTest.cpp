// Users sharing one client link of a broker in front of the emulated hub, each on a thread of its own:
// their byte-array writes of one entity reach the device whole, one after the other, and an answer one
// of them gave up on never passes for the answer to its next request, however late the link's reader
// passes it on.

#include "BrokeredHub.h"

#include "test_wait/Eventually.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Corvanta::Helixwork;
using namespace classlinktest;
using hubemu::Packet;

namespace {

constexpr uint8_t kNameOption = 32;
constexpr size_t kNameLength = 96; // four chunks of 24 bytes
// Long enough for any loaded machine: only a failing test waits this long.
constexpr uint32_t kAnswerWaitMs = 20000;

class SharedClientLink : public BrokeredHub {
protected:
    // The request setting the system's name to kNameLength times the letter.
    uei nameSet(std::vector<uint8_t>& name, uint8_t letter) const {
        name.assign(kNameLength, letter);
        uei set;
        set.module = module;
        set.command = hubemu::kClassSystem;
        set.option = kNameOption | UEI_OPTION_SET;
        set.specifier = UEI_SPECIFIER_REQUEST;
        set.valueType = ueiTypeBytes;
        set.value.bytes.data = name.data();
        set.value.bytes.length = name.size();
        return set;
    }

    // The chunks of the name writes the device received from the mark on, by sequence byte and letter.
    std::vector<std::pair<uint8_t, uint8_t>> nameChunksSince(size_t mark) const {
        std::vector<std::pair<uint8_t, uint8_t>> chunks;
        for (const Packet& p : receivedSince(mark, hubemu::kClassSystem))
            if (p.data.size() > 4 && (p.data[1] & UEI_OPTION_MASK) == kNameOption &&
                (p.data[1] & UEI_OPTION_SET))
                chunks.emplace_back(p.data.back(), p.data[3]);
        return chunks;
    }

    // The device received two whole writes of the name, one after the other, one of each letter, and
    // holds the later one's.
    void expectTwoWholeWrites(size_t mark) {
        const auto chunks = nameChunksSince(mark);
        const uint8_t sequences[] = {0x80, 0x81, 0x82, 0x03};
        ASSERT_EQ(chunks.size(), 8u);
        for (size_t write = 0; write < 2; ++write) {
            const uint8_t letter = chunks[write * 4].second;
            for (size_t i = 0; i < 4; ++i) {
                SCOPED_TRACE("write " + std::to_string(write) + ", chunk " + std::to_string(i));
                EXPECT_EQ(chunks[write * 4 + i].first, sequences[i]);
                EXPECT_EQ(chunks[write * 4 + i].second, letter) << "the writes were mixed";
            }
        }
        EXPECT_NE(chunks[0].second, chunks[4].second);
        const std::vector<uint8_t> later(kNameLength, chunks[4].second);
        EXPECT_EQ(emulator->value(hubemu::kClassSystem, kNameOption)->bytes, later);
    }
};

// Threads that put packets on a link in an order fixed beforehand: each waits for its turn.
class Turns {
public:
    explicit Turns(std::vector<int> order) : order_(std::move(order)) {}
    // Runs put when the next turn is the thread's; false when it never came.
    template <class Put> bool take(int thread, Put put) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return next_ < order_.size() && order_[next_] == thread; }))
            return false;
        put();
        ++next_;
        changed_.notify_all();
        return true;
    }

private:
    std::vector<int> order_;
    size_t next_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Two users of one client link write 96 bytes to the same entity at once, the chunks as a Link sends
// them, put in a fixed order: each user's write is gathered apart by the broker and reaches the device
// whole, one after the other, and each is answered.
TEST_F(SharedClientLink, TwoUsersWritesOfOneEntityReachTheDeviceWholeOneAfterTheOther) {
    uint32_t link = oLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    ASSERT_NE(link, 0u);
    uint32_t secondUse = oLink_CreateClient(0, 0, link);
    ASSERT_EQ(secondUse, link);
    ASSERT_TRUE(helix::testwait::eventually([&] { return oLink_GetStatus(link) == oLinkStatusRunning; }));

    struct Case {
        const char* order;
        std::vector<int> turns; // which user puts its next chunk
    };
    const Case cases[] = {
        {"chunk by chunk in turn", {0, 1, 0, 1, 0, 1, 0, 1}},
        {"one whole write inside the other", {0, 1, 1, 1, 1, 0, 0, 0}},
        {"the later write finishing first", {0, 0, 1, 1, 1, 1, 0, 0}},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.order) + ", round " + std::to_string(round));
            const size_t before = mark();
            Turns turns(c.turns);
            oErr results[2] = {oErrUnknown, oErrUnknown};
            auto user = [&](int self) {
                std::vector<uint8_t> name;
                std::vector<oPacket> chunks;
                if (ueiEncode(nameSet(name, static_cast<uint8_t>('A' + self)), nullptr, &chunks) !=
                        oErrNone ||
                    chunks.size() != 4)
                    return;
                for (const oPacket& chunk : chunks) {
                    oErr put = oErrUnknown;
                    if (!turns.take(self, [&] { put = oLink_PutPacket(link, &chunk); }) || put != oErrNone) {
                        results[self] = put;
                        return;
                    }
                }
                // Both users await a set reply of the same entity: each takes one.
                uei reply;
                reply.module = module;
                reply.command = hubemu::kClassSystem;
                reply.option = kNameOption | UEI_OPTION_SET_REPLY;
                reply.specifier = 0;
                oPacket* answer = oLink_AwaitFirst(link, Link::sUEIFilter, &reply, kAnswerWaitMs);
                results[self] = !answer ? oErrTimeout
                                : (reply.specifier & UEI_SPECIFIER_ERROR)
                                    ? static_cast<oErr>(reply.value.byteValue)
                                    : oErrNone;
                oPacket_Destroy(&answer);
            };
            std::thread a(user, 0), b(user, 1);
            a.join();
            b.join();
            EXPECT_EQ(results[0], oErrNone);
            EXPECT_EQ(results[1], oErrNone);
            expectTwoWholeWrites(before);
        }
    }
    oLink_Destroy(&secondUse);
    oLink_Destroy(&link);
}

// The same through two Links sharing one engine link, each writing from its own thread at once as
// often as the rounds go: whichever way their chunks meet, the device holds one whole name.
TEST_F(SharedClientLink, TwoLinksSharingAnEngineLinkWriteWholeNamesAtOnce) {
    Link& first = connectedClient();
    links.push_back(std::make_unique<Link>(clientSpec(), "second"));
    Link& second = *links.back();
    ASSERT_EQ(second.connectThroughLinkModule(first), oErrNone);
    Link* users[2] = {&first, &second};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = mark();
        std::mutex mutex;
        std::condition_variable changed;
        int ready = 0;
        oErr results[2] = {oErrUnknown, oErrUnknown};
        auto user = [&](int self) {
            std::vector<uint8_t> name(kNameLength, static_cast<uint8_t>('A' + self));
            {
                // Both start together.
                std::unique_lock lock(mutex);
                ++ready;
                changed.notify_all();
                changed.wait(lock, [&] { return ready == 2; });
            }
            results[self] = setName(*users[self], module, name);
        };
        std::thread a(user, 0), b(user, 1);
        a.join();
        b.join();
        EXPECT_EQ(results[0], oErrNone);
        EXPECT_EQ(results[1], oErrNone);
        expectTwoWholeWrites(before);
    }
}

// A user filter that holds up the link's reader on the first answer to one get, until the test lets
// it go: a stand-in for a reader that loses the processor while it passes an answer on.
struct HeldAnswer {
    uint8_t module, command, option, index;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false, done = false;

    static bool filter(const oPacket* packet, void* reference) {
        auto* held = static_cast<HeldAnswer*>(reference);
        if (packet->address != held->module || packet->length < 3 || packet->data[0] != held->command ||
            packet->data[1] != held->option || (packet->data[2] & UEI_SPECIFIER_INDEX_MASK) != held->index)
            return false;
        std::unique_lock lock(held->mutex);
        if (held->done) return false;
        held->holding = true;
        held->changed.notify_all();
        // Bounded only so that a failing test ends.
        held->changed.wait_for(lock, std::chrono::seconds(60), [&] { return held->released; });
        held->done = true;
        return false; // the answer goes on its way
    }
    bool waitHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A user gives up on a get whose answer the link's reader is passing on, but is held up in: the
// answer must never pass for the answer to the user's next get of the same value, which it would
// match, however long the reader takes. Each round the value changes between the two gets.
TEST_F(SharedClientLink, AnAnswerGivenUpWhileTheReaderHoldsItNeverAnswersTheNextRequest) {
    constexpr uint8_t kEnabled = 5, kPortIndex = 1;
    // The engine numbers links one after another: the Link's engine link is the one after a client
    // link made and released just before it connects.
    uint32_t probe = oLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    ASSERT_NE(probe, 0u);
    const uint32_t engine = probe + 1;
    oLink_Destroy(&probe);
    Link& link = connectedClient();
    ASSERT_EQ(oLink_GetStatus(engine), oLinkStatusRunning);
    ASSERT_EQ(oLink_GetIdentifier(engine), htonl(INADDR_LOOPBACK));

    const uei request = ueiGetRequest(module, hubemu::kClassPort, kEnabled, kPortIndex);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint8_t given = static_cast<uint8_t>(2 * round + 1), next = static_cast<uint8_t>(2 * round + 2);
        emulator->setValue({hubemu::kClassPort, kEnabled, kPortIndex}, hubemu::Value::u8(given));
        HeldAnswer held{module, hubemu::kClassPort, kEnabled, kPortIndex};
        ASSERT_EQ(oLink_InstallUserPacketFilter(engine, HeldAnswer::filter, &held), oErrNone);
        // However the round ends, the reader goes on and the filter goes before the round's record.
        struct Unhold {
            HeldAnswer& held;
            uint32_t engine;
            ~Unhold() {
                held.release();
                oLink_InstallUserPacketFilter(engine, nullptr, nullptr);
            }
        } unhold{held, engine};

        ASSERT_EQ(link.sendUEI(request), oErrNone);
        ASSERT_TRUE(held.waitHolding()) << "the answer never reached the reader";
        uei reply = request;
        reply.option = kEnabled;
        reply.specifier = kPortIndex;
        EXPECT_EQ(link.receiveUEI(module, hubemu::kClassPort, kEnabled, kPortIndex, &reply), oErrTimeout)
            << "the answer came through while the reader held it";

        emulator->setValue({hubemu::kClassPort, kEnabled, kPortIndex}, hubemu::Value::u8(next));
        ASSERT_EQ(link.sendUEI(request), oErrNone);
        held.release();
        reply = request;
        reply.option = kEnabled;
        reply.specifier = kPortIndex;
        ASSERT_EQ(link.receiveUEI(module, hubemu::kClassPort, kEnabled, kPortIndex, &reply), oErrNone);
        EXPECT_FALSE(reply.specifier & UEI_SPECIFIER_ERROR);
        EXPECT_EQ(valueOf(reply), next) << "the answer given up on passed for the next one";
    }
}

} // namespace
