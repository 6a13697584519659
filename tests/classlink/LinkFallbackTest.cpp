// Discovery through a Link: listing brokers, connecting by serial number or by model, and the fallback
// from USB to the network client (and back). Multicast discovery reaches every broker of the machine,
// and other test programs run brokers of the same models at the same time: each case runs in a private
// network namespace of its own, where its broker is the only one that can answer.

#include "BrokeredHub.h"
#include "private_network/PrivateNetwork.h"

#include <gtest/gtest.h>

using namespace Corvanta::Helixwork;
using namespace classlinktest;

namespace {

// A model number no hub of the emulator has, so a broker answering with it can only be this test's.
constexpr uint8_t kTestModel = 201;

class LinkDiscovery : public BrokeredHub {
protected:
    // Outside its namespace a case only runs itself inside: the fixture makes nothing there, since its
    // broker would answer every other program's discovery.
    void SetUp() override {
        if (!PrivateNetwork::inside()) return;
        ASSERT_TRUE(PrivateNetwork::bringUp(false));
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
    if (!PrivateNetwork::inside()) return PrivateNetwork::runThisTestInside();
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
    if (!PrivateNetwork::inside()) return PrivateNetwork::runThisTestInside();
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
    if (!PrivateNetwork::inside()) return PrivateNetwork::runThisTestInside();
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
