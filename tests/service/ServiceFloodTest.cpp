// The real service under floods of concurrent REST requests, with two emulated hubs on faked USB devices,
// the second of them silent or slow. Each hub's requests stay within a bounded share of the service: the
// other hub keeps answering, a hub that is there answers with its own error (busy or time-out) and never
// as missing, the links made for a burst close again once idle, and running out of descriptors is an
// error for the requests that meet it, never the end of the service.

#include "ServiceOverFakedUsb.h"
#include "ServiceRequests.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {
namespace {

using namespace std::chrono_literals;
using helix::testwait::eventually;
// Beside the test files' own helpers of that name (they share one translation unit in batch builds).
using servicetest::at;
using WebServerTest::TestConnection;

constexpr uint32_t kHealthySerial = 0x0A170001, kOtherSerial = 0x0A190002;
const std::string kHealthyPath = "/api/v1/helixwork/0A170001/system/0/serialnumber";
const std::string kOtherPath = "/api/v1/helixwork/0A190002/system/0/serialnumber";

// Many concurrent requests, each on a connection of its own: all are sent before any reply is read.
class Flood {
public:
    // Opens the connections and sends the request on each; how many went out.
    size_t send(uint16_t port, const std::string& path, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto connection = TestConnection::open(port, false);
            if (!connection || !connection->send(requestText("GET", path))) break;
            _connections.push_back(std::move(connection));
        }
        return _connections.size();
    }

    // Reads every reply (each read gives up after 5 s) and counts the outcomes; closes the connections.
    std::map<std::string, size_t> collect() {
        std::map<std::string, size_t> outcomes;
        for (auto& connection : _connections)
            ++outcomes[outcomeOf(replyOn(*connection))];
        _connections.clear();
        return outcomes;
    }

private:
    std::vector<std::unique_ptr<TestConnection>> _connections;
};

size_t openDescriptors(pid_t pid) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

class ServiceWithTwoHubs : public ServiceOverFakedUsb {
protected:
    void SetUp() override {
        makeBus();
        if (HasFatalFailure() || IsSkipped()) return;
        healthy = &plug(*hubemu::HubProfile::forModel(hubemu::kModelGoldfinch, kHealthySerial), 2);
        other = &plug(*hubemu::HubProfile::forModel(hubemu::kModelStarling, kOtherSerial), 3);
        startService();
        if (HasFatalFailure()) return;
        for (const auto* path : {&kHealthyPath, &kOtherPath}) {
            const auto reply = readWhenAttached(port, *path);
            ASSERT_TRUE(reply && at(reply->body, "/response/value")) << *path << "\n" << service->output();
        }
    }

    // Whether the healthy hub answers a read with its value.
    ::testing::AssertionResult healthyHubAnswers() {
        const auto reply = jsonRequest(port, "GET", kHealthyPath);
        if (outcomeOf(reply) != "value") return ::testing::AssertionFailure() << outcomeOf(reply);
        if (at(reply->body, "/response/value")->GetUint() != kHealthySerial)
            return ::testing::AssertionFailure() << reply->text;
        return ::testing::AssertionSuccess();
    }

    Hub* healthy = nullptr;
    Hub* other = nullptr;
};

// Hundreds of requests for a silent hub hold up neither the other hub nor the service: the silent hub's
// requests beyond its few turns are refused at once as busy, the others end with the device's time-out.
TEST_F(ServiceWithTwoHubs, SilentHubFloodLeavesTheOtherHubAnswering) {
    other->emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
    const size_t before = other->emu->received().size();
    Flood flood;
    ASSERT_EQ(flood.send(port, kOtherPath, 300), 300u);
    ASSERT_TRUE(eventually([&] { return other->emu->received().size() > before; })) << "the flood reaches the hub";

    // The read gives up after 5 s; behind the flood it used to wait tens of seconds.
    EXPECT_TRUE(healthyHubAnswers()) << "the healthy hub's read waited behind the silent hub's requests";

    const auto outcomes = flood.collect();
    EXPECT_GT(outcomes.count("oErrBusy"), 0u) << describe(outcomes);
    for (const auto& [outcome, count] : outcomes)
        EXPECT_TRUE(outcome == "oErrBusy" || outcome == "oErrTimeout") << describe(outcomes);
    EXPECT_TRUE(healthyHubAnswers());
}

// A hub that answers slowly is there: its requests get its value, or busy, or the time-out, never "No
// device found", however many come at once.
TEST_F(ServiceWithTwoHubs, SlowHubAnswersWithItsOwnErrorsNeverAsMissing) {
    for (const auto delay : {300ms, 1000ms}) {
        SCOPED_TRACE("reply delay " + std::to_string(delay.count()) + " ms");
        other->emu->changeFaults([delay](hubemu::Faults& f) { f.replyDelay = delay; });
        Flood flood;
        ASSERT_EQ(flood.send(port, kOtherPath, 64), 64u);
        const auto outcomes = flood.collect();
        for (const auto& [outcome, count] : outcomes)
            EXPECT_TRUE(outcome == "value" || outcome == "oErrBusy" || outcome == "oErrTimeout")
                << describe(outcomes);
        if (delay < 1000ms) {
            EXPECT_GT(outcomes.count("value"), 0u) << describe(outcomes);
        }
        EXPECT_TRUE(healthyHubAnswers());
    }
}

// The links made for a burst of requests on one hub are few, and close again once idle: the service's
// descriptors come back to where they were.
TEST_F(ServiceWithTwoHubs, BurstLinksCloseOnceIdle) {
    // The steady state: both hubs read and the hub-state poller running.
    ASSERT_TRUE(healthyHubAnswers());
    std::this_thread::sleep_for(1s);
    const size_t idle = openDescriptors(service->pid());
    ASSERT_GT(idle, 0u);

    Flood flood;
    ASSERT_EQ(flood.send(port, kHealthyPath, 64), 64u);
    const auto outcomes = flood.collect();
    EXPECT_GT(outcomes.count("value"), 0u) << describe(outcomes);
    for (const auto& [outcome, count] : outcomes)
        EXPECT_TRUE(outcome == "value" || outcome == "oErrBusy") << describe(outcomes);

    // A client link costs several descriptors (its sockets and the broker's end of them); one left over
    // from the burst is within the margin, tens are not.
    size_t now = 0;
    EXPECT_TRUE(eventually([&] { return (now = openDescriptors(service->pid())) <= idle + 12; }, 40s))
        << "idle: " << idle << " descriptors, still " << now << " after the burst";
    EXPECT_TRUE(healthyHubAnswers());
}

// With hardly any descriptors left, a burst of requests gets answers (values or errors) and the service
// runs on; once descriptors are free again, the hub answers as before.
TEST_F(ServiceWithTwoHubs, RunningOutOfDescriptorsFailsRequestsNotTheService) {
    ASSERT_TRUE(healthyHubAnswers());
    const size_t open = openDescriptors(service->pid());
    rlimit original{};
    ASSERT_EQ(prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    // Room for the burst's connections and a few links, not for a link per request.
    const rlimit tight{open + 90, open + 90};
    ASSERT_EQ(prlimit(service->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    Flood flood;
    ASSERT_EQ(flood.send(port, kHealthyPath, 64), 64u);
    const auto outcomes = flood.collect();
    EXPECT_GT(outcomes.count("value"), 0u) << describe(outcomes);
    EXPECT_EQ(outcomes.count("no reply"), 0u) << describe(outcomes) << service->output();

    // Raising a hard limit again needs privileges: a second child would be needed otherwise, so the
    // service keeps the tight limit, which is enough for one request at a time.
    EXPECT_TRUE(healthyHubAnswers()) << service->output();
    ASSERT_EQ(kill(service->pid(), 0), 0) << "the service ended\n" << service->output();
}

} // namespace
} // namespace servicetest
