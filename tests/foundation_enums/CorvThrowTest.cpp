/*
 * Tests CorvException, the CorvThrowPedantic error sinks, vTie and maybeAssign. Assigning a code
 * to a sink throws a CorvException carrying that code unless the code is on the sink's ignore
 * list; an ignored code is stored and can be read through lastError. HubSink and StrictSink differ
 * only in that HubSink also ignores oErrUnimplemented. vTie splits a variant holding either a code
 * or a value: the value goes to the target, and the code goes to the sink.
 */
#include "software-common/Utilities/CorvThrow.h"
#include "software-common/Utilities/PortSpeed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using HubSink = CorvThrowPedantic<oErrNone, oErrUnimplemented>;
using StrictSink = CorvThrowPedantic<oErrNone>;

// Assigns the code to a fresh sink. If that throws, it returns the exception's code and checks the
// exception has no details. Otherwise it returns none after checking the sink stored the code. So
// has_value tells whether the assignment threw.
template <class Sink> boost::optional<oErr> thrownCode(oErr code) {
    Sink sink;
    try {
        sink = code;
    } catch (const CorvException& e) {
        EXPECT_STREQ(e.what(), "");
        return e.code;
    }
    EXPECT_EQ(sink.lastError(), code);
    return boost::none;
}

// A target assigned from a number through its own assignment, like a hex-text record.
struct HexText : std::string {
    HexText& operator=(uint32_t v) {
        assign(fmt::format("0x{:08X}", v));
        return *this;
    }
};

} // namespace

TEST(CorvException, CarriesTheCodeAndTheDetails) {
    struct Case {
        boost::optional<std::string_view> details;
        const char* what;
    } cases[] = {
        {boost::none, ""}, {std::string_view(""), ""}, {std::string_view("port 3 failed"), "port 3 failed"}};
    for (const auto& c : cases) {
        CorvException e(oErrTimeout, c.details);
        EXPECT_EQ(e.code, oErrTimeout);
        EXPECT_STREQ(e.what(), c.what);
    }
    // The details are copied: the exception outlives the text it was made from.
    auto make = [] {
        std::string text = "temporary details";
        return CorvException(oErrIO, std::string_view(text));
    };
    EXPECT_STREQ(make().what(), "temporary details");
}

TEST(CorvThrowPedantic, ThrowsEveryCodeOutsideItsIgnoreList) {
    struct Case {
        oErr code;
        bool hubThrows;
        bool strictThrows;
    } cases[] = {
        {oErrNone, false, false}, {oErrUnimplemented, false, true}, {oErrTimeout, true, true},
        {oErrMemory, true, true}, {oErrUnknown, true, true},        {static_cast<oErr>(35), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.code));
        auto hub = thrownCode<HubSink>(c.code);
        auto strict = thrownCode<StrictSink>(c.code);
        EXPECT_EQ(hub.has_value(), c.hubThrows);
        EXPECT_EQ(strict.has_value(), c.strictThrows);
        EXPECT_EQ(hub.value_or(oErrNone), c.hubThrows ? c.code : oErrNone);
        EXPECT_EQ(strict.value_or(oErrNone), c.strictThrows ? c.code : oErrNone);
    }
    // The ignore lists can be checked at compile time.
    static_assert(HubSink::errIsInIgnoreList(oErrUnimplemented) &&
                  !StrictSink::errIsInIgnoreList(oErrUnimplemented));
}

// A sink built from a code throws or stores it just as assignment does.
TEST(CorvThrowPedantic, ConstructionFromACodeActsAsAssignment) {
    EXPECT_EQ(HubSink().lastError(), oErrNone);
    EXPECT_EQ(HubSink(oErrUnimplemented).lastError(), oErrUnimplemented);
    try {
        HubSink sink(oErrTimeout);
        FAIL() << "no exception";
    } catch (const CorvException& e) {
        EXPECT_EQ(e.code, 18);
    }
}

// A value lands in the target and leaves the sink at oErrNone. An ignored code is stored in the
// sink and the target keeps its old value. Any other code throws before the target is touched.
TEST(VariantEveryTie, ValueLandsIgnoredCodeIsKeptOtherCodeThrows) {
    using Read = boost::variant<oErr, std::string>;
    HubSink sink;
    std::string name = "before";

    vTie(sink, name) = Read(std::string("Hub A"));
    EXPECT_EQ(name, "Hub A");
    EXPECT_EQ(sink.lastError(), oErrNone);

    vTie(sink, name) = Read(oErrUnimplemented);
    EXPECT_EQ(name, "Hub A");
    EXPECT_EQ(sink.lastError(), oErrUnimplemented);

    try {
        vTie(sink, name) = Read(oErrTimeout);
        FAIL() << "no exception";
    } catch (const CorvException& e) {
        EXPECT_EQ(e.code, oErrTimeout);
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(name, "Hub A");
}

// An optional target gets a value only from a value, and a false still fills it.
TEST(VariantEveryTie, OptionalTargetsFillOnlyFromAValue) {
    HubSink sink;
    boost::optional<PORT_SPEED> speed;
    vTie(sink, speed) = boost::variant<oErr, PORT_SPEED>(oErrUnimplemented);
    EXPECT_FALSE(speed.has_value());
    vTie(sink, speed) = boost::variant<oErr, PORT_SPEED>(PORT_SPEED_HIGH);
    ASSERT_TRUE(speed.has_value());
    EXPECT_EQ(*speed, PORT_SPEED_HIGH);

    boost::optional<bool> enabled;
    vTie(sink, enabled) = boost::variant<oErr, bool>(false);
    ASSERT_TRUE(enabled.has_value());
    EXPECT_FALSE(*enabled);
}

// A plain oErr sink stores any code without throwing. A vector target is replaced as a whole: {1}
// becomes {2, 3}.
TEST(VariantEveryTie, PlainErrorSinkTakesAnyCodeAndConvertingTargetsUseTheirAssignment) {
    oErr err = oErrNone;
    HexText serial;
    vTie(err, serial) = boost::variant<oErr, uint32_t>(0x00ABCDEFu);
    EXPECT_EQ(serial, "0x00ABCDEF");
    EXPECT_EQ(err, oErrNone);
    vTie(err, serial) = boost::variant<oErr, uint32_t>(oErrConnection);
    EXPECT_EQ(err, oErrConnection);
    EXPECT_EQ(serial, "0x00ABCDEF");

    std::vector<int> roles{1};
    vTie(err, roles) = boost::variant<oErr, std::vector<int>>(std::vector<int>{2, 3});
    EXPECT_EQ(roles, (std::vector<int>{2, 3}));
}

// Every error leaves the fallback in place, oErrUnimplemented included.
TEST(MaybeAssign, KeepsTheFallbackOnAnError) {
    uint8_t count = 0;
    maybeAssign(count, boost::variant<oErr, uint8_t>(oErrTimeout));
    EXPECT_EQ(count, 0);
    maybeAssign(count, boost::variant<oErr, uint8_t>(uint8_t{7}));
    EXPECT_EQ(count, 7);
    maybeAssign(count, boost::variant<oErr, uint8_t>(oErrUnimplemented));
    EXPECT_EQ(count, 7);
}
