// The real service against an emulated hub on a faked USB device: the child process joins this process's
// faked USB tree, finds the hub, and reads and writes its values over REST.

#include "ServiceOverFakedUsb.h"
#include "ServiceRequests.h"
#include "UsbMock.h"
#include "hub_emulator/ConnectGate.h"
#include "hub_emulator/HubUsbDevice.h"
#include "process_stats/ProcessStats.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/pointer.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace servicetest {
namespace {

namespace mock = helix::usbmock;
// Beside the test files' own helpers of that name (they share one translation unit in batch builds).
using servicetest::at;
using WebServerTest::TestConnection;

constexpr uint32_t kSerial = 0x0A170001;

class ServiceOverUsb : public ServiceOverFakedUsb {
protected:
    void SetUp() override {
        makeBus();
        if (HasFatalFailure() || IsSkipped()) return;
        emulator = plug(hubemu::HubProfile::goldfinch(kSerial), 2).emu.get();
        startService();
    }

    std::optional<Reply> readWhenAttached(const std::string& path) { return servicetest::readWhenAttached(port, path); }

    hubemu::HubEmulator* emulator = nullptr;
};

TEST_F(ServiceOverUsb, ReadsAndWritesHubValuesOverRest) {
    const std::string base = "/api/v1/helixwork/0A170001";
    const auto serial = readWhenAttached(base + "/system/0/serialnumber");
    ASSERT_TRUE(serial.has_value());
    const auto* value = at(serial->body, "/response/value");
    ASSERT_NE(value, nullptr) << service->output();
    EXPECT_EQ(value->GetUint(), kSerial);
    EXPECT_EQ(at(serial->body, "/response/rawValue")->GetUint(), kSerial);
    EXPECT_STREQ(at(serial->body, "/request/endpointName")->GetString(),
                 (base + "/system/0/serialnumber").c_str());

    const auto model = jsonRequest(port, "GET", base + "/system/0/model");
    ASSERT_TRUE(model.has_value());
    ASSERT_NE(at(model->body, "/response/value"), nullptr);
    EXPECT_EQ(at(model->body, "/response/value")->GetUint(), hubemu::kModelGoldfinch);

    // A write reaches the device, and a read over REST sees it.
    ASSERT_TRUE(emulator->value(hubemu::kClassPort, 5, 1).has_value());
    const auto write = jsonRequest(port, "PUT", base + "/port/1/enabled", R"({"value": 0})");
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->status, 200);
    ASSERT_NE(at(write->body, "/response"), nullptr);
    EXPECT_TRUE(at(write->body, "/response")->IsObject());
    EXPECT_EQ(at(write->body, "/response/errorCode"), nullptr) << service->output();
    EXPECT_EQ(emulator->value(hubemu::kClassPort, 5, 1)->number, 0u);
    const auto enabled = jsonRequest(port, "GET", base + "/port/1/enabled");
    ASSERT_TRUE(enabled.has_value());
    ASSERT_NE(at(enabled->body, "/response/value"), nullptr);
    EXPECT_EQ(at(enabled->body, "/response/value")->GetUint(), 0u);

    // A serial number that no attached device has.
    const auto missing = jsonRequest(port, "GET", "/api/v1/helixwork/0A170002/system/0/serialnumber");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 200);
    EXPECT_NE(at(missing->body, "/response/errorCode"), nullptr);
}

// Empty when the text is a JSON document in valid UTF-8, else what is wrong with it.
std::string utf8JsonProblem(const std::string& text) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (!document.HasParseError()) return {};
    return std::string(rapidjson::GetParseError_En(document.GetParseError())) + " at offset " +
           std::to_string(document.GetErrorOffset());
}

// The hub state once it lists the hub (the state poller reads it about one period after it joined).
std::optional<Reply> stateListingTheHub(uint16_t port) {
    std::optional<Reply> state;
    helix::testwait::eventually([&] {
        state = jsonRequest(port, "GET", "/api/v1/corvantaDevicesState");
        const auto* hubs = state ? at(state->body, "/response/corvantaDevices") : nullptr;
        return hubs != nullptr && hubs->IsArray() && !hubs->Empty();
    });
    return state;
}

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// A name stored on the hub may be longer than the 255 bytes the state shows: it is cut, the hub stays,
// and a character the cut would split is left out whole.
TEST_F(ServiceOverUsb, LongNamesAreCutAndKeepTheHubListed) {
    const std::string longName = std::string(254, 'a') + "\xC3\xA9" + std::string(600, 'b'); // 856 bytes
    emulator->setValue({hubemu::kClassSystem, 32, 0}, hubemu::Value::text(std::string(300, 'h')),
                       hubemu::kGetSet);
    emulator->setValue({hubemu::kClassPort, 27, 1}, hubemu::Value::text(longName), hubemu::kGetSet);
    const auto state = stateListingTheHub(port);
    ASSERT_TRUE(state && at(state->body, "/response/corvantaDevices/0") != nullptr)
        << "the hub is listed\n"
        << (state ? state->text : "no reply") << service->output();
    EXPECT_EQ(at(state->body, "/response/corvantaDevices/0/customName")->GetString(), std::string(255, 'h'));
    EXPECT_EQ(at(state->body, "/response/corvantaDevices/0/ports/1/customName")->GetString(),
              std::string(254, 'a'));
    EXPECT_EQ(at(state->body, "/response/corvantaDevices/0/ports/0/customName")->GetString(),
              std::string("Camera"));
}

// Names stored on the hub are bytes: bytes that are no UTF-8 make no reply unreadable. Ill-formed parts
// become U+FFFD, well-formed characters stay, and raw byte values stay numbers.
TEST_F(ServiceOverUsb, DeviceTextsReachEveryReplyAsValidUtf8) {
    const std::string smile = "\xF0\x9F\x98\x80";
    const std::string hubName = "Caf\xE9 " + smile + " \xED\xA0\x80!"; // a lone byte, a surrogate
    const std::string brokenName = "Scanner \xE9t \xE2\x82";           // ends inside a character
    emulator->setValue({hubemu::kClassSystem, 32, 0}, hubemu::Value::text(hubName), hubemu::kGetSet);
    emulator->setValue({hubemu::kClassPort, 27, 2}, hubemu::Value::text(brokenName), hubemu::kGetSet);

    std::optional<Reply> state;
    ASSERT_TRUE(helix::testwait::eventually([&] {
        state = jsonRequest(port, "GET", "/api/v1/corvantaDevicesState");
        const auto* name =
            state ? at(state->body, "/response/corvantaDevices/0/ports/2/customName") : nullptr;
        return name != nullptr && name->IsString() && std::string(name->GetString()).rfind("Scanner", 0) == 0;
    })) << (state ? state->text : "no reply")
        << service->output();
    EXPECT_EQ(utf8JsonProblem(state->text), "");
    EXPECT_EQ(at(state->body, "/response/corvantaDevices/0/customName")->GetString(),
              "Caf" + kReplacement + " " + smile + " " + kReplacement + kReplacement + kReplacement + "!");
    EXPECT_EQ(at(state->body, "/response/corvantaDevices/0/ports/2/customName")->GetString(),
              "Scanner " + kReplacement + "t " + kReplacement);

    const std::string path = "/api/v1/helixwork/0A170001/port/2/name";
    const auto name = jsonRequest(port, "GET", path);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(utf8JsonProblem(name->text), "") << name->text;
    ASSERT_NE(at(name->body, "/response/value"), nullptr) << name->text;
    EXPECT_EQ(at(name->body, "/response/value")->GetString(),
              "Scanner " + kReplacement + "t " + kReplacement);
    const auto* raw = at(name->body, "/response/rawValue");
    ASSERT_TRUE(raw != nullptr && raw->IsArray());
    std::string rawBytes;
    for (const auto& element : raw->GetArray())
        rawBytes += static_cast<char>(element.GetUint());
    EXPECT_EQ(rawBytes, brokenName) << "raw bytes as they are";

    // A request body that is no UTF-8 is written to the hub as it is, and echoed valid.
    const auto put = jsonRequest(port, "PUT", path, "{\"value\": \"\xE9t\xE9\"}");
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(utf8JsonProblem(put->text), "") << put->text;
    ASSERT_NE(at(put->body, "/request/parameters/value"), nullptr) << put->text;
    EXPECT_EQ(at(put->body, "/request/parameters/value")->GetString(), kReplacement + "t" + kReplacement);
    EXPECT_EQ(emulator->value(hubemu::kClassPort, 27, 2)->bytes, (std::vector<uint8_t>{0xE9, 't', 0xE9}));
}

// The hub shows in the maker's device list and, once the state poller has read it, in the hub state; the
// USB device list, read on the service's own libusb context, holds the faked device.
TEST_F(ServiceOverUsb, ListsTheHubInEveryDeviceList) {
    auto lists = [&](const std::string& path, const char* arrayPointer, const char* member,
                     const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto reply = jsonRequest(port, "GET", path);
            if (reply && reply->status == 200) {
                if (const auto* array = at(reply->body, arrayPointer); array != nullptr && array->IsArray()) {
                    for (const auto& entry : array->GetArray()) {
                        if (entry.HasMember(member) && entry[member].IsString() &&
                            entry[member].GetString() == text)
                            return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(lists("/api/v1/corvantaDevices", "/response/corvantaDevices", "serialNumber", "0A170001"))
        << service->output();
    EXPECT_TRUE(
        lists("/api/v1/corvantaDevicesState", "/response/corvantaDevices", "serialNumber", "0x0A170001"))
        << service->output();
    EXPECT_TRUE(lists("/api/v1/devices", "/response/usb", "vendorId", "0xF4A1")) << service->output();
}

// A hub that answers every value slowly, just within the device's time-out, takes half a minute for the
// hub state's tens of values. A stop that comes while the state poller reads it ends soon: the read
// stops between two values instead of running to its end.
TEST_F(ServiceOverUsb, StopDuringTheStateReadOfASlowHubEndsSoon) {
    ASSERT_TRUE(stateListingTheHub(port).has_value()) << service->output();
    emulator->changeFaults(
        [](hubemu::Faults& faults) { faults.replyDelay = std::chrono::milliseconds(700); });
    // Nothing but the state poller asks the hub: a packet that arrives now belongs to a read begun with
    // the delay in force.
    const size_t before = emulator->received().size();
    ASSERT_TRUE(helix::testwait::eventually([&] { return emulator->received().size() > before + 1; }))
        << service->output();
    ASSERT_TRUE(service->signal(SIGTERM));
    // Generous for a loaded machine: the stop itself takes a few seconds; the whole read took over 20.
    EXPECT_EQ(service->waitForExit(std::chrono::seconds(12)), 0) << service->output();
}

// The hub falls silent after it joined, and many clients ask it at once, as bench scripts that retry or
// run in parallel do.
class ServiceWithSilentHub : public ServiceOverUsb {
protected:
    static constexpr const char* kSilentPath = "/api/v1/helixwork/0A170001/system/0/serialnumber";

    void SetUp() override {
        ServiceOverUsb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(readWhenAttached(kSilentPath).has_value()) << service->output();
        emulator->changeFaults([](hubemu::Faults& faults) { faults.silent = true; });
    }

    // Opens count connections, each with a request for the silent hub, and waits until the service has
    // taken up every one: answered it (beyond the hub's few turns a request is refused as busy at once) or
    // holds its connection (its request waits for a turn or runs). An answered connection may be closed
    // meanwhile: left idle, it ends with the service's request time-out.
    std::vector<std::unique_ptr<TestConnection>> flood(size_t count) {
        std::vector<std::unique_ptr<TestConnection>> clients;
        if (!helix::procstats::allowDescriptors(2 * count + 256)) {
            ADD_FAILURE() << "cannot open " << count << " connections";
            return clients;
        }
        for (size_t i = 0; i < count; ++i) {
            auto client = TestConnection::open(port, false);
            if (!client || !client->send(requestText("GET", kSilentPath))) {
                ADD_FAILURE() << "client " << i << ": " << TestConnection::lastError();
                break;
            }
            clients.push_back(std::move(client));
        }
        std::vector<bool> takenUp(clients.size(), false);
        size_t waiting = clients.size();
        EXPECT_TRUE(helix::testwait::eventually([&] {
            const std::set<uint16_t> held = heldClientPorts();
            for (size_t i = 0; i < clients.size(); ++i) {
                if (!takenUp[i] && (clients[i]->hasUnread() || held.count(clients[i]->localPort()) != 0)) {
                    takenUp[i] = true;
                    --waiting;
                }
            }
            return waiting == 0;
        })) << waiting << " of " << clients.size() << " requests neither answered nor held by the service";
        return clients;
    }

    // The client ports of the connections the service holds open.
    std::set<uint16_t> heldClientPorts() {
        std::set<uint16_t> ports;
        helix::procstats::forEachTcpSocket(service->pid(), [&](const helix::procstats::TcpSocket& socket) {
            if (socket.localPort == port && socket.state == helix::procstats::kTcpEstablished)
                ports.insert(socket.remotePort);
        });
        return ports;
    }

    // The service's ends of its connections in a state.
    size_t serviceSockets(int state) { return helix::procstats::tcpSockets(service->pid(), port, state); }
};

// Clients that give up on the silent hub, whether their requests wait for a turn, run on the hub or were
// refused as busy: their requests are dropped, their sockets closed at once instead of piling up in
// CLOSE-WAIT until each request has had its turn with the hub (which took about half a minute for these).
TEST_F(ServiceWithSilentHub, ClientsThatLeaveAreDroppedAndTheirSocketsClosed) {
    constexpr size_t kClients = 400;
    auto clients = flood(kClients);
    ASSERT_EQ(clients.size(), kClients);
    clients.clear();
    EXPECT_TRUE(helix::testwait::eventually(
        [&] {
            return serviceSockets(helix::procstats::kTcpCloseWait) == 0 &&
                   serviceSockets(helix::procstats::kTcpEstablished) == 0;
        },
        std::chrono::seconds(15)))
        << serviceSockets(helix::procstats::kTcpCloseWait) << " sockets in CLOSE-WAIT, "
        << serviceSockets(helix::procstats::kTcpEstablished) << " open";
    const auto version = jsonRequest(port, "GET", "/api/v1/version");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->status, 200);
}

// SIGTERM with hundreds of clients of the silent hub connected, their requests waiting for a turn, running
// on the hub or answered as busy: the waiting ones are dropped, the connections closed, and the service
// ends within a few seconds. Cached results are answered meanwhile.
TEST_F(ServiceWithSilentHub, StopWithManyRequestsWaitingEndsPromptly) {
    constexpr size_t kClients = 600;
    auto clients = flood(kClients);
    ASSERT_EQ(clients.size(), kClients);
    const auto state = jsonRequest(port, "GET", "/api/v1/corvantaDevicesState");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status, 200);

    ASSERT_TRUE(service->signal(SIGTERM));
    // Generous for a loaded machine: the stop waits 2 s, then for the handlers that already talk to the
    // hub; one that waits for every queued request takes minutes.
    EXPECT_EQ(service->waitForExit(std::chrono::seconds(30)), 0) << "the stop waited for the requests";
}

// The hub-state poller stops when the stop begins: its read of the silent hub gives up before its next
// exchange, so it is over during the stop's wait, instead of being waited for after the web server has
// stopped (a read of a silent hub takes about 2 s, and the next one began meanwhile).
TEST_F(ServiceWithSilentHub, StopEndsTheHubReadInProgressBeforeTheServerStops) {
    // A read of the hub is under way: its first exchange has timed out, the second has begun.
    ASSERT_TRUE(service->waitForOutput("First timeout strike")) << service->output();
    ASSERT_TRUE(service->signal(SIGTERM));
    ASSERT_EQ(service->waitForExit(std::chrono::seconds(30)), 0) << service->output();

    const std::string output = service->output();
    const size_t serverStops = output.find("Shutting down web server");
    ASSERT_NE(serverStops, std::string::npos) << output;
    EXPECT_EQ(occurrences(output, "[CorvDevicesState", serverStops), 0u)
        << "the hub-state poller still read the hub after the wait\n"
        << output.substr(serverStops);
}

// A stop that comes while a rack of hubs is being connected ends soon: the connects under way finish
// (each gives up on its hub, which says nothing) and no further one begins. One connect after another,
// the 32 hubs held the stop for over a minute.
class ServiceStop : public ServiceOverFakedUsb {};

TEST_F(ServiceStop, SigtermWhileManyHubsConnectEndsSoon) {
    makeBus();
    if (HasFatalFailure() || IsSkipped()) return;
    constexpr uint32_t kHubs = 32;
    // Never opens: the hubs take the host's bytes and answer nothing.
    auto silence = std::make_shared<hubemu::ConnectGate>(std::numeric_limits<size_t>::max());
    for (uint32_t i = 0; i < kHubs; ++i)
        plug(hubemu::HubProfile::goldfinch(0x0A170100 + i), static_cast<uint8_t>(2 + i),
             [&](hubemu::HubEmulator& emu) { return std::make_shared<hubemu::GatedHubUsbDevice>(emu, silence); });
    startService();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(helix::testwait::eventually([&] { return silence->contactedCount() >= 2; }, std::chrono::seconds(60)))
        << "no connect began\n"
        << service->output();
    ASSERT_TRUE(service->signal(SIGTERM));
    EXPECT_EQ(service->waitForExit(std::chrono::seconds(20)), 0)
        << silence->contactedCount() << " hubs contacted\n"
        << service->output();
}

} // namespace
} // namespace servicetest
