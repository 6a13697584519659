// Modules connected as client links through a broker server that serves the emulated hub, for each of
// the three hub models: every value the service's hub reader needs reads back as the hub holds it, and
// a value written through one client is read back through another.

#include "HubReadback.h"
#include "ModuleTestSupport.h"
#include "broker/oServer_ZeroMQ.h"
#include "link/oLink.h"
#include "module/Module.h"
#include "module/PortClass.h"

#include <gtest/gtest.h>

using namespace Corvanta::Helixwork;
using namespace moduletest;

namespace {

class BrokeredHub : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        hub = std::make_unique<TcpHub>(*hubemu::HubProfile::forModel(GetParam()));
        ASSERT_TRUE(hub->start());
        deviceLink = oLink_CreateTCPIP(loopback(), hub->server.port());
        ASSERT_NE(deviceLink, 0u);
        server = oServer_Create(deviceLink, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(oServer_Start(server), oErrNone);
        ASSERT_EQ(oServer_GetPort(server, &port), oErrNone);
        ASSERT_EQ(oServer_SetModuleAddress(server, hub->emulator.moduleAddress()), oErrNone);
    }

    void TearDown() override {
        clients.clear();
        if (server) oServer_Destroy(&server);
        if (deviceLink) oLink_Destroy(&deviceLink);
        hub.reset();
    }

    Module& newClient() {
        clients.push_back(std::make_unique<Module>(0, GetParam()));
        Module& client = *clients.back();
        EXPECT_EQ(client.connectFromSpec(clientSpec(port)), oErrNone);
        EXPECT_EQ(client.getModuleAddress(), hub->emulator.moduleAddress()) << "adopted through the broker";
        return client;
    }

    std::unique_ptr<TcpHub> hub;
    uint32_t deviceLink = 0;
    oServer* server = nullptr;
    uint16_t port = 0;
    std::vector<std::unique_ptr<Module>> clients;
};

TEST_P(BrokeredHub, HubReaderValuesReadBackAsHeld) {
    Module& client = newClient();
    ASSERT_TRUE(client.isConnected());
    expectHubReadsAsEmulated(client, hub->emulator);
}

TEST_P(BrokeredHub, PortEnableWrittenByOneClientIsReadByAnother) {
    Module& writer = newClient();
    Module& reader = newClient();
    const uint8_t last = static_cast<uint8_t>(hub->emulator.profile().classQuantity(hubemu::kClassPort) - 1);
    PortClass out, in;
    out.init(&writer, last);
    in.init(&reader, last);
    for (uint8_t enable : {0, 1, 0}) {
        ASSERT_EQ(out.setEnabled(enable), oErrNone);
        uint8_t seen = 0xFF;
        ASSERT_EQ(in.getEnabled(&seen), oErrNone);
        EXPECT_EQ(seen, enable);
        EXPECT_EQ(hub->emulator.value(hubemu::kClassPort, 5, last).value().number, enable);
    }
}

TEST_P(BrokeredHub, MultiPacketWriteReachesTheHubWhole) {
    Module& writer = newClient();
    Module& reader = newClient();
    PortClass out, in;
    out.init(&writer, 0);
    in.init(&reader, 0);
    const std::string name = "a port name that needs two packets";
    ASSERT_EQ(out.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), oErrNone);
    EXPECT_EQ(hub->emulator.value(hubemu::kClassPort, 27, 0).value().bytes,
              std::vector<uint8_t>(name.begin(), name.end()));
    // Read whole by the other client, and a shorter one-packet name written after it as well.
    uint8_t buffer[64];
    uint64_t received = 0;
    ASSERT_EQ(in.getName(buffer, sizeof buffer, &received), oErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), name);
    const std::string shortName = "Bench camera";
    ASSERT_EQ(out.setName(reinterpret_cast<const uint8_t*>(shortName.data()), shortName.size()), oErrNone);
    ASSERT_EQ(in.getName(buffer, sizeof buffer, &received), oErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), shortName);
}

// A byte array longer than 24 bytes is answered in several packets, all of which the broker passes to
// the client that asked.
TEST_P(BrokeredHub, MultiPacketReadReachesTheClientWhole) {
    Module& client = newClient();
    const std::string name = "a port name that needs two packets";
    hub->emulator.setValue({hubemu::kClassPort, 27, 0}, hubemu::Value::text(name), hubemu::kGetSet);
    PortClass port;
    port.init(&client, 0);
    uint8_t buffer[64];
    uint64_t received = 0;
    ASSERT_EQ(port.getName(buffer, sizeof buffer, &received), oErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), name);
}

INSTANTIATE_TEST_SUITE_P(Models, BrokeredHub,
                         ::testing::Values(hubemu::kModelGoldfinch, hubemu::kModelStarling,
                                           hubemu::kModelNuthatch),
                         [](const auto& info) { return "model" + std::to_string(info.param); });

} // namespace
