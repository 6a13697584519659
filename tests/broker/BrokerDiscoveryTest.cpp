// Discovery answers of a local-only server: multicast on the loopback interface only, only once the
// device's model is known, and at once for every request.

#include "AnnouncementSearch.h"
#include "BrokerServerFixture.h"
#include "discovery/oDiscovery.h"
#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oMulticast.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace brokertest;

namespace {

std::string text(unsigned number) {
    return std::to_string(number);
}

// Request slots whose port a receiver holds (a responder listens there).
std::set<unsigned> takenSlots() {
    std::set<unsigned> taken;
    for (unsigned slot = 0; slot < oDISCOVERY_MULTICAST_SLOTS; ++slot) {
        oMulticast* probe = oMulticast_Create(0, oDISCOVERY_MULTICAST_GROUP,
                                              text(oDISCOVERY_MULTICAST_REQUEST_PORT + slot).c_str(), false);
        if (probe)
            oMulticast_Destroy(&probe);
        else
            taken.insert(slot);
    }
    return taken;
}

class BrokerDiscoveryTest : public BrokerServerFixture {
protected:
    void SetUp() override {
        before_ = takenSlots();
        BrokerServerFixture::SetUp();
        // A TCP link's identifier is its address: that is the serial number the server announces.
        serial_ = oLink_GetIdentifier(deviceLink);
    }
    void TearDown() override {
        oMulticast_Destroy(&answers_);
        BrokerServerFixture::TearDown();
    }

    // Finds the slot of this server's responder by its answer and listens on its answer port, which
    // discovery itself then cannot use. Needs the model set. Slots taken since SetUp are tried first;
    // the others too, since a slot that another process held only for a moment at SetUp may be ours.
    bool findOwnSlot() {
        // Each silent slot costs a requester's one-second window: bound the search by time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::set<unsigned> taken = takenSlots();
            std::vector<unsigned> order;
            for (unsigned slot : taken)
                if (!before_.count(slot)) order.push_back(slot);
            for (unsigned slot : taken)
                if (before_.count(slot)) order.push_back(slot);
            for (unsigned slot : order) {
                slot_ = slot;
                answers_ = oMulticast_Create(0, oDISCOVERY_MULTICAST_GROUP,
                                             text(oDISCOVERY_MULTICAST_ANSWER_PORT + slot).c_str(), false);
                if (answers_ && askByMulticast()) return true;
                oMulticast_Destroy(&answers_);
                if (std::chrono::steady_clock::now() >= deadline) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Sends one request to the responder's group port and waits for the answer (the receiver's own
    // one-second window): true when this server's specifier came back.
    bool askByMulticast() {
        oMulticast* sender = oMulticast_Create(0, oDISCOVERY_MULTICAST_GROUP,
                                               text(oDISCOVERY_MULTICAST_REQUEST_PORT + slot_).c_str(), true);
        if (!sender) return false;
        const uint32_t request = oDISCOVERY_MULTICAST_REQUEST;
        const bool sent = oMulticast_Send(sender, &request, sizeof request) == sizeof request;
        oMulticast_Destroy(&sender);
        return sent && receivedOwnSpec();
    }

    bool receivedOwnSpec() {
        linkSpec spec{};
        const long length = oMulticast_Receive(answers_, &spec, sizeof spec);
        return length == static_cast<long>(sizeof spec) && spec.serialNumber == serial_ &&
               spec.port == port && spec.model == hubemu::kModelGoldfinch &&
               spec.ipAddress == htonl(INADDR_LOOPBACK) && spec.type == linkTypeOEther;
    }

    std::set<unsigned> before_;
    unsigned slot_ = 0;
    uint32_t serial_ = 0;
    oMulticast* answers_ = nullptr;
};

TEST_F(BrokerDiscoveryTest, SilentWhileTheModelIsUnknownAndAnsweringOnceItIsSet) {
    EXPECT_FALSE(findBroker(serial_, port));
    ASSERT_EQ(oServer_SetModel(server, hubemu::kModelGoldfinch), oErrNone);
    // Requesters and brokers of other processes share the ports: a search may miss a slot now and then.
    bool found = false;
    for (int attempt = 0; attempt < 10 && !found; ++attempt)
        found = findBroker(serial_, port).has_value();
    EXPECT_TRUE(found);
}

TEST_F(BrokerDiscoveryTest, AnswersEveryRequestAtOnce) {
    ASSERT_EQ(oServer_SetModel(server, hubemu::kModelGoldfinch), oErrNone);
    ASSERT_TRUE(findOwnSlot()) << "the server's multicast responder answered no request";
    // Requests right after one another: each answer must come within its requester's window.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(askByMulticast()) << "request " << i;
}

TEST_F(BrokerDiscoveryTest, HearsOnlyTheGroupNotUnicast) {
    ASSERT_EQ(oServer_SetModel(server, hubemu::kModelGoldfinch), oErrNone);
    ASSERT_TRUE(findOwnSlot()) << "the server's multicast responder answered no request";
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(oDISCOVERY_MULTICAST_REQUEST_PORT + slot_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint32_t request = oDISCOVERY_MULTICAST_REQUEST;
    sendto(sock, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(sock);
    EXPECT_FALSE(receivedOwnSpec()) << "a unicast datagram to the request port was answered";
    EXPECT_TRUE(askByMulticast());
}

size_t threadsOfThisProcess() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The local-only servers of a process are answered for by one thread: each further server adds its
// broker's thread only, and each is still found by multicast discovery, in a slot of its own.
TEST_F(BrokerDiscoveryTest, ServersOfOneProcessShareOneResponderThread) {
    ASSERT_EQ(oServer_SetModel(server, hubemu::kModelGoldfinch), oErrNone);
    struct Device {
        std::unique_ptr<hubemu::HubEmulator> emu;
        std::unique_ptr<hubemu::TcpHubServer> tcp;
        uint32_t link = 0;
        oServer* server = nullptr;
        uint16_t port = 0;
    };
    std::vector<Device> devices(3);
    for (size_t i = 0; i < devices.size(); ++i) {
        Device& d = devices[i];
        d.emu = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
        // Addresses of their own: a TCP link's identifier, the serial number announced, is its address.
        d.tcp = std::make_unique<hubemu::TcpHubServer>(*d.emu, "127.0.0." + text(static_cast<unsigned>(i + 2)));
        std::string error;
        ASSERT_TRUE(d.tcp->start(&error)) << error;
        d.link = oLink_CreateTCPIP(d.tcp->addressNetworkOrder(), d.tcp->port());
        ASSERT_NE(d.link, 0u);
        // Answered: the emulator's threads for the link run before the servers' threads are counted.
        const oPacket ping = packet({}, 0xAD);
        ASSERT_EQ(oLink_PutPacket(d.link, &ping), oErrNone);
        oPacket* pong = oLink_AwaitPacket(d.link, 5000);
        ASSERT_NE(pong, nullptr);
        oPacket_Destroy(&pong);
    }
    const size_t before = threadsOfThisProcess();
    for (Device& d : devices) {
        d.server = oServer_Create(d.link, 0, true);
        ASSERT_NE(d.server, nullptr);
        ASSERT_EQ(oServer_Start(d.server), oErrNone);
        ASSERT_EQ(oServer_GetPort(d.server, &d.port), oErrNone);
        ASSERT_EQ(oServer_SetModel(d.server, hubemu::kModelGoldfinch), oErrNone);
    }
    EXPECT_EQ(threadsOfThisProcess() - before, devices.size()) << "a thread each, besides its broker's";
    for (const Device& d : devices) {
        // Requesters and brokers of other processes share the ports: a search may miss a slot now and then.
        bool found = false;
        std::string heard;
        for (int attempt = 0; attempt < 10 && !found; ++attempt)
            found = findBroker(oLink_GetIdentifier(d.link), d.port, &heard).has_value();
        EXPECT_TRUE(found) << "heard:" << heard;
    }
    for (Device& d : devices) {
        oServer_Destroy(&d.server);
        oLink_Destroy(&d.link);
    }
    // The fixture's server is still answered for.
    bool found = false;
    for (int attempt = 0; attempt < 10 && !found; ++attempt)
        found = findBroker(serial_, port).has_value();
    EXPECT_TRUE(found);
}

} // namespace
