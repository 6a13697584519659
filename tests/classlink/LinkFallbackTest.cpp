// Discovery through a Link: listing brokers, connecting by serial number or by model, and the fallback
// from USB to the network client (and back). The broker answers multicast discovery on the loopback
// interface, whose ports the whole machine shares, so these cases hold the multicast lock. The hub
// listens on an address of its own in 127.0.0.0/8, which makes its serial number unlike any other
// broker's that may answer at the same time.

#include "BrokeredHub.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Corvanta::Helixwork;
using namespace classlinktest;

namespace {

// A model number no hub of the emulator has, so discovery by model finds this test's broker only.
constexpr uint8_t kTestModel = 201;

class LinkDiscovery : public BrokeredHub {
protected:
    std::string hubAddress() const override {
        return "127.0.0." + std::to_string(2 + static_cast<unsigned>(getpid()) % 250);
    }
    void SetUp() override {
        BrokeredHub::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(oServer_SetModel(server, kTestModel), oErrNone);
    }
    static oEtherConfig settings(bool fallback) {
        oEtherConfig config;
        config.fallback = fallback;
        return config;
    }
};

TEST_F(LinkDiscovery, ListsTheBroker) {
    std::list<linkSpec> found;
    ASSERT_TRUE(eventually([&] {
        found.clear();
        return Link::sDiscover(linkTypeOEther, &found, oETHER_LOOPBACK_INTERFACE) == oErrNone &&
               std::any_of(found.begin(), found.end(),
                           [&](const linkSpec& s) { return s.serialNumber == serial; });
    }));
    auto it =
        std::find_if(found.begin(), found.end(), [&](const linkSpec& s) { return s.serialNumber == serial; });
    EXPECT_EQ(it->type, linkTypeOEther);
    EXPECT_EQ(it->port, port);
    EXPECT_EQ(it->model, kTestModel);
    EXPECT_EQ(Link::sDiscover(linkTypeOEther, static_cast<std::list<linkSpec>*>(nullptr), 0), oErrParam);

    struct Seen {
        uint32_t serial;
        int offered = 0;
    } seen{serial};
    auto stopAtOurs = [](const linkSpec* spec, bool* taken, void* reference) {
        auto* s = static_cast<Seen*>(reference);
        ++s->offered;
        *taken = spec->serialNumber == s->serial;
        return !*taken;
    };
    EXPECT_EQ(Link::sDiscover(linkTypeOEther, stopAtOurs, &seen, oETHER_LOOPBACK_INTERFACE), oErrNone);
    EXPECT_GE(seen.offered, 1);
    EXPECT_EQ(Link::sDiscover(static_cast<linkType>(9), stopAtOurs, &seen, 0), oErrNotFound);
}

TEST_F(LinkDiscovery, UsbFallsBackToTheNetworkClient) {
    // No USB device has that serial number; only the broker knows it.
    Link withFallback("fallback");
    ASSERT_EQ(withFallback.setConfig(settings(true)), oErrNone);
    ASSERT_EQ(withFallback.discoverAndConnect(linkTypeUSB, serial, 0), oErrNone);
    EXPECT_TRUE(withFallback.isConnected());
    linkSpec spec{};
    ASSERT_EQ(withFallback.getLinkSpecifier(&spec), oErrNone);
    EXPECT_EQ(spec.type, linkTypeOEther);
    EXPECT_EQ(spec.port, port);
    uei reply;
    ASSERT_EQ(ueiGet(withFallback, module, hubemu::kClassSystem, 8, 0, &reply), oErrNone);
    EXPECT_EQ(reply.value.byteValue, hubemu::kModelGoldfinch);

    Link withoutFallback("direct");
    ASSERT_EQ(withoutFallback.setConfig(settings(false)), oErrNone);
    EXPECT_EQ(withoutFallback.discoverAndConnect(linkTypeUSB, serial, 0), oErrNotFound);
    EXPECT_FALSE(withoutFallback.isConnected());
    EXPECT_EQ(withoutFallback.getLinkSpecifier(&spec), oErrNotFound);
}

TEST_F(LinkDiscovery, ByModelAndWhenNothingAnswers) {
    Link byModel("model");
    ASSERT_EQ(byModel.discoverAndConnect(linkTypeOEther, 0, kTestModel), oErrNone);
    linkSpec spec{};
    ASSERT_EQ(byModel.getLinkSpecifier(&spec), oErrNone);
    EXPECT_EQ(spec.serialNumber, serial);

    // Neither a broker nor a USB device has this serial number: the network client's failure falls
    // back to USB, which finds nothing either.
    Link nowhere("nowhere");
    EXPECT_EQ(nowhere.discoverAndConnect(linkTypeOEther, serial ^ 0x5A5A5A5A, 0), oErrNotFound);
    EXPECT_FALSE(nowhere.isConnected());
}

} // namespace
