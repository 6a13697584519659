// The broker's stream subscribers: a client stays one while any stream it enabled is left, and a disable
// covers the streams it names, an element of 0xFF standing for any value.

#include "BrokerTestPackets.h"
#include "broker/oStreamSubscribers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A stream-control request of module 6 for (command, option, index).
oPacket streamControl(bool enable, uint8_t command, uint8_t option, uint8_t index) {
    return packet(6, {0x5D, uint8_t(enable ? 0x81 : 0x82), 0x20, 6, command, option, index});
}

struct Stream {
    uint8_t command, option, index;
};

// Each case enables its streams for one client, subscribes a second client to stream (0x25, 1, 3),
// then sends the client's disables; size() counts clients, not streams.
TEST(StreamSubscribersTest, AClientLeavesWithTheLastStreamItEnabled) {
    struct Case {
        const char* name;
        std::vector<Stream> enabled;
        std::vector<Stream> disabled;
        bool staysSubscribed;
    };
    // A disable with option 0xFF covers every option of its command and index, while a
    // registration made with 0xFF is only removed by a disable of 0xFF and outlives a disable of a
    // single option.
    const Case cases[] = {
        {"the one stream", {{0x25, 1, 3}}, {{0x25, 1, 3}}, false},
        {"another stream", {{0x25, 1, 3}}, {{0x25, 2, 3}}, true},
        {"one of two", {{0x25, 1, 3}, {0x25, 2, 3}}, {{0x25, 1, 3}}, true},
        {"both, one by one", {{0x25, 1, 3}, {0x25, 2, 3}}, {{0x25, 1, 3}, {0x25, 2, 3}}, false},
        {"every option at once", {{0x25, 1, 3}, {0x25, 2, 3}}, {{0x25, 0xFF, 3}}, false},
        {"every option of another index", {{0x25, 1, 3}, {0x25, 2, 3}}, {{0x25, 0xFF, 4}}, true},
        {"a wildcard registration, disabled as such", {{0x25, 0xFF, 3}}, {{0x25, 0xFF, 3}}, false},
        {"a wildcard registration outlives one option", {{0x25, 0xFF, 3}}, {{0x25, 1, 3}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh subscriber set for each case, so no case inherits another's registrations.
        oStreamSubscribers subscribers;
        zframe_t* client = zframe_from("client");
        zframe_t* other = zframe_from("other");
        for (const Stream& s : c.enabled) {
            const oPacket enable = streamControl(true, s.command, s.option, s.index);
            subscribers.handleStreamControl(client, &enable);
            subscribers.handleStreamControl(client, &enable); // enabling twice lists it once
        }
        // The other client shares a stream with the client, so the counts show that the client's
        // disables leave the other client listed.
        const oPacket othersStream = streamControl(true, 0x25, 1, 3);
        subscribers.handleStreamControl(other, &othersStream);
        EXPECT_EQ(subscribers.size(), 2u);
        for (const Stream& s : c.disabled) {
            const oPacket disable = streamControl(false, s.command, s.option, s.index);
            subscribers.handleStreamControl(client, &disable);
        }
        EXPECT_EQ(subscribers.size(), c.staysSubscribed ? 2u : 1u);
        // remove() drops the other client whatever streams it still holds, leaving 1 when the
        // client stayed and 0 otherwise.
        subscribers.remove(other);
        EXPECT_EQ(subscribers.size(), c.staysSubscribed ? 1u : 0u) << "the other client went";
        zframe_destroy(&client);
        zframe_destroy(&other);
    }
}

TEST(StreamSubscribersTest, OtherPacketsChangeNothing) {
    oStreamSubscribers subscribers;
    zframe_t* client = zframe_from("client");
    // Its second byte is neither the enable nor the disable value, so it registers nothing.
    const oPacket status = packet(6, {0x5D, 0x41, 0x20});                     // a streaming-status get
    const oPacket shortEnable = packet(6, {0x5D, 0x81, 0x20, 6, 0x25, 1});   // one byte short
    const oPacket get = packet(6, {0x25, 0x41, 0x23});
    for (const oPacket* p : {&status, &shortEnable, &get})
        subscribers.handleStreamControl(client, p);
    EXPECT_EQ(subscribers.size(), 0u);
    // Disabling a stream that this client never enabled adds no entry.
    const oPacket disable = streamControl(false, 0x25, 1, 3);
    subscribers.handleStreamControl(client, &disable);
    EXPECT_EQ(subscribers.size(), 0u) << "a disable lists nobody";
    zframe_destroy(&client);
}

} // namespace
