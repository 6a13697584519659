// The in-pipe of a link sleeps on its stream while no byte is there, instead of asking the stream again
// and again: over the real TCP socket stream to the emulated hub, whose operations are counted on the way.

#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"
#include "stream/oStreamSocket.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace hubemu;
using namespace std::chrono_literals;
using helix::testwait::eventually;

namespace {

// Passes every operation to the socket stream and counts the reads that found nothing and the waits.
struct CountingStream {
    oStream* socket = nullptr;
    std::atomic<int> emptyReads{0};
    std::atomic<int> waits{0};

    static oErr get(uint8_t* byte, void* reference) {
        auto* self = static_cast<CountingStream*>(reference);
        const oErr result = self->socket->get(byte, self->socket->reference);
        if (result == oErrNotReady) self->emptyReads++;
        return result;
    }
    static oErr put(uint8_t byte, void* reference) {
        auto* self = static_cast<CountingStream*>(reference);
        return self->socket->put(byte, self->socket->reference);
    }
    static oErr write(const uint8_t* data, uint32_t length, void* reference, oStream*) {
        auto* self = static_cast<CountingStream*>(reference);
        return self->socket->write(data, length, self->socket->reference, self->socket);
    }
    static oErr wait(void* reference, int wakeFd, uint32_t timeoutMs) {
        auto* self = static_cast<CountingStream*>(reference);
        const oErr result = self->socket->wait(self->socket->reference, wakeFd, timeoutMs);
        self->waits++;
        return result;
    }
    static oErr del(void*) { return oErrNone; } // the test owns the counter and the socket stream
};

bool isModelReply(const oPacket* p, void* reference) {
    return p->address == *static_cast<uint8_t*>(reference) && p->length == 4 && p->data[0] == 3 &&
           p->data[1] == 8;
}

TEST(LinkReader, SleepsOnTheSocketUntilBytesCome) {
    HubEmulator emu(HubProfile::goldfinch());
    TcpHubServer server(emu);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    CountingStream counting;
    ASSERT_EQ(oStream_CreateSocket(server.addressNetworkOrder(), server.port(), &counting.socket), oErrNone);
    ASSERT_NE(counting.socket->wait, nullptr) << "a socket stream can be waited on";
    oStream* stream = oStream_Create(CountingStream::get, CountingStream::put, CountingStream::write,
                                     CountingStream::del, &counting);
    ASSERT_NE(stream, nullptr);
    stream->wait = CountingStream::wait;
    uint32_t id = oLink_Create(stream);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(oLink_Sync(id), oErrNone);
    EXPECT_TRUE(eventually([&] { return emu.route() == true; }));

    uint8_t module = emu.moduleAddress();
    const uint8_t get[3] = {3, 0x48, 0x20};
    oPacket* request = oPacket_CreateWithData(module, 3, get);
    // An answer at once, and answers held back: while the reader has nothing it sleeps in the wait, so
    // every read that finds nothing (but one at each end of the count) follows a wait.
    for (auto late : {0ms, 300ms, 0ms, 500ms}) {
        emu.changeFaults([&](Faults& f) { f.lateNextReply = late; });
        const int emptyBefore = counting.emptyReads.load();
        const int waitsBefore = counting.waits.load();
        ASSERT_EQ(oLink_PutPacket(id, request), oErrNone);
        oPacket* reply = oLink_AwaitFirst(id, isModelReply, &module, 10000);
        ASSERT_NE(reply, nullptr) << "held back " << late.count() << " ms";
        EXPECT_EQ(reply->data[3], kModelGoldfinch);
        oPacket_Destroy(&reply);
        const int emptyReads = counting.emptyReads.load() - emptyBefore;
        const int waits = counting.waits.load() - waitsBefore;
        EXPECT_LE(emptyReads, waits + 2) << "held back " << late.count() << " ms: " << emptyReads
                                         << " empty reads, " << waits << " waits";
    }
    oPacket_Destroy(&request);

    // A stop wakes the sleeping reader at once and the link ends cleanly.
    EXPECT_EQ(oLink_Stop(id), oErrNone);
    EXPECT_EQ(oLink_GetStatus(id), oLinkStatusStopped);
    oLink_Destroy(&id);
    oStream_Destroy(&counting.socket);
}

} // namespace
