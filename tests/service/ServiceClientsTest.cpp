// Several programs polling one hub through the real service, each on a keep-alive connection of its own
// and asking again as soon as it has its reply, with the hub emulated on a faked USB device and the
// hub-state poller reading it meanwhile. A quick hub serves them all; a slow one serves them at its own
// pace, and every answer it gives reaches the client that asked.

#include "ServiceOverFakedUsb.h"
#include "ServiceRequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace servicetest {
namespace {

using namespace std::chrono_literals;
// Beside the test files' own helpers of that name (they share one translation unit in batch builds).
using servicetest::at;
using WebServerTest::TestConnection;

constexpr uint32_t kPolledSerial = 0x0A170001;
// Port 1 "powerenabled": the hub-state poller never reads it, so the hub's requests for it are the
// clients' alone.
const std::string kPolledPath = "/api/v1/helixwork/0A170001/port/1/powerenabled";

// One polling client: its own keep-alive connection, one request at a time.
class PollingClient {
public:
    explicit PollingClient(uint16_t port) : _connection(TestConnection::open(port, false)) {}

    // Asks until it has `values` values, a reply that is neither a value nor busy, or `attempts` replies;
    // after a busy reply it waits `afterBusy` before it asks again. Counts the outcomes.
    void poll(size_t values, size_t attempts, std::chrono::milliseconds afterBusy) {
        for (size_t i = 0; i < attempts && outcomes["value"] < values; ++i) {
            if (!_connection || !_connection->send(requestText("GET", kPolledPath))) {
                ++outcomes["no connection"];
                return;
            }
            const std::string outcome = outcomeOf(replyOn(*_connection));
            ++outcomes[outcome];
            if (outcome == "oErrBusy")
                std::this_thread::sleep_for(afterBusy);
            else if (outcome != "value")
                return;
        }
    }

    std::map<std::string, size_t> outcomes;

private:
    std::unique_ptr<TestConnection> _connection;
};

// The clients poll side by side; the outcomes of all of them.
std::map<std::string, size_t> pollTogether(uint16_t port, size_t clients, size_t values, size_t attempts,
                                           std::chrono::milliseconds afterBusy) {
    std::vector<std::unique_ptr<PollingClient>> polling;
    for (size_t i = 0; i < clients; ++i)
        polling.push_back(std::make_unique<PollingClient>(port));
    std::vector<std::thread> threads;
    for (auto& client : polling)
        threads.emplace_back(
            [&client, values, attempts, afterBusy] { client->poll(values, attempts, afterBusy); });
    for (auto& thread : threads)
        thread.join();
    std::map<std::string, size_t> all;
    for (const auto& client : polling)
        for (const auto& [outcome, count] : client->outcomes)
            all[outcome] += count;
    return all;
}

class ServiceWithOneHub : public ServiceOverFakedUsb {
protected:
    void SetUp() override {
        makeBus();
        if (HasFatalFailure() || IsSkipped()) return;
        hub = &plug(*hubemu::HubProfile::forModel(hubemu::kModelGoldfinch, kPolledSerial), 2);
        hub->emu->setValue({hubemu::kClassPort, 6, 1}, hubemu::Value::u8(1), hubemu::kGetSet);
        startServiceWith([this](uint16_t httpPort) {
            return loopbackConfiguration(
                httpPort, 0, "",
                requestWait > 0 ? R"("deviceRequestWait":)" + std::to_string(requestWait) : std::string());
        });
        if (HasFatalFailure()) return;
        const auto reply = readWhenAttached(port, kPolledPath);
        ASSERT_TRUE(reply && at(reply->body, "/response/value")) << service->output();
    }

    // The hub's requests for the polled value so far.
    size_t askedByClients() const {
        size_t count = 0;
        for (const auto& packet : hub->emu->received())
            if (packet.data.size() >= 3 && packet.data[0] == hubemu::kClassPort &&
                packet.data[1] == (6 | 0x40) && packet.data[2] == (1 | 0x20))
                ++count;
        return count;
    }

    Hub* hub = nullptr;
    uint32_t requestWait = 0; // ms a request may wait for its turn; 0: the service's own
};

// The same with the wait for a turn set to 5 s: a test about how many are served, not about the wait,
// stays free of a loaded machine that stalls a turn for a good part of a second now and then.
class ServiceWithOneHubAndALongWait : public ServiceWithOneHub {
protected:
    void SetUp() override {
        requestWait = 5000;
        ServiceWithOneHub::SetUp();
    }
};

// A dozen scripts polling a quick hub all get its value: each request, had it waited, would have had it well
// within its wait, so next to none is refused as busy (a line bounded by a number of places refuses half of
// them however quick the hub). A refused script asks again a moment later, as one told busy should; the few
// refusals allowed are for a loaded machine that stalls a turn for seconds.
TEST_F(ServiceWithOneHubAndALongWait, ManyClientsOfAQuickHubAllGetItsValue) {
    constexpr size_t kClients = 12, kValuesEach = 25, kAttempts = 40;
    const auto outcomes = pollTogether(port, kClients, kValuesEach, kAttempts, 100ms);
    size_t replies = 0;
    for (const auto& [outcome, count] : outcomes)
        replies += count;
    EXPECT_EQ(outcomes.count("value") ? outcomes.at("value") : 0, kClients * kValuesEach) << describe(outcomes);
    EXPECT_EQ(outcomes.count("value") + outcomes.count("oErrBusy"), outcomes.size()) << describe(outcomes);
    EXPECT_LE(outcomes.count("oErrBusy") ? outcomes.at("oErrBusy") * 100 : 0, replies * 5) << describe(outcomes);
}

// Clients of a hub that takes 600 ms over each answer: the hub answers one request at a time, and every
// request it is sent has the whole of its answer time there, so every answer reaches the client that
// asked (none ends as a time-out while the hub works for nobody). Requests that could not have their turn
// in time are refused as busy without reaching the hub, and their clients ask again a moment later.
TEST_F(ServiceWithOneHub, EveryAnswerOfASlowHubReachesItsClient) {
    hub->emu->changeFaults([](hubemu::Faults& f) { f.replyDelay = 600ms; });
    // The service learns that the hub is slow from its first slow answer.
    const auto first = readWhenAttached(port, kPolledPath);
    ASSERT_TRUE(first && at(first->body, "/response/value")) << outcomeOf(first);

    for (const size_t clients : {2, 4, 6}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        constexpr size_t kValuesEach = 2;
        const size_t before = askedByClients();
        const auto outcomes = pollTogether(port, clients, kValuesEach, 400, 100ms);
        for (const auto& [outcome, count] : outcomes)
            EXPECT_TRUE(outcome == "value" || outcome == "oErrBusy") << describe(outcomes);
        EXPECT_EQ(outcomes.count("value") ? outcomes.at("value") : 0, clients * kValuesEach)
            << describe(outcomes);
        EXPECT_EQ(askedByClients() - before, outcomes.count("value") ? outcomes.at("value") : 0)
            << "the hub was asked for answers that reached nobody; " << describe(outcomes);
    }
}

// The wait for a turn is the configuration's: four requests at once for a hub that takes 600 ms over each
// answer all wait for it when they may wait 5 s (with the 1 s default, two at most would be let in).
TEST_F(ServiceWithOneHubAndALongWait, RequestsWaitAsLongAsTheConfigurationSays) {
    hub->emu->changeFaults([](hubemu::Faults& f) { f.replyDelay = 600ms; });
    const auto first = readWhenAttached(port, kPolledPath);
    ASSERT_TRUE(first && at(first->body, "/response/value")) << outcomeOf(first);

    const size_t before = askedByClients();
    const auto outcomes = pollTogether(port, 4, 1, 1, 0ms);
    EXPECT_EQ(outcomes.count("value") ? outcomes.at("value") : 0, 4u) << describe(outcomes);
    EXPECT_EQ(askedByClients() - before, 4u) << describe(outcomes);
}

} // namespace
} // namespace servicetest
