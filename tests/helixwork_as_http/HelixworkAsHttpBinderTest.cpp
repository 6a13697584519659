// The UEI endpoint over HTTP with a device manager that has no devices: the reply forms of each outcome,
// with requests arriving on several connections at once.

#include "EndpointBinders/HelixworkAsHttpBinder.h"
#include "BinderTestSupport.h"
#include "software-common/Configuration/ServiceConfiguration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the UEI binder over a loopback HTTP server against a manager that is never started here,
// unlike the fixture with an emulated hub, so every serial number in a path is unknown to it.
class UeiEndpointWithoutDevices : public ::testing::Test {
protected:
    void SetUp() override {
        binder = std::make_unique<EndpointBinder::HelixworkAsHttpBinder>(http.server(), manager);
        ASSERT_TRUE(http.start());
    }
    void TearDown() override { http.stop(); }

    std::shared_ptr<HelixManager> manager =
        std::make_shared<HelixManager>(std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration()));
    bindertest::LoopbackServer http{4};
    std::unique_ptr<EndpointBinder::HelixworkAsHttpBinder> binder;
};

TEST_F(UeiEndpointWithoutDevices, EachOutcomeOnManyConnectionsAtOnce) {
    // The tail of the enveloped reply for a device that is not found; comparing only the end of
    // the body skips the timestamp and the echoed request ahead of it.
    const std::string noDevice =
        "\"response\": {\n        \"errorCode\": \"oErrConnection\",\n"
        "        \"errorMessage\": \"No device found with serial number 0x1A2B3C4D\"\n    }\n}";
    const struct {
        std::string method, target, body;
        int status;
        std::string bodyEnd; // the end of the reply body
    } cases[] = {
        {"GET", "/api/v1/helixwork/1A2B3C4D/port/2/enabled", "", 200, noDevice},
        {"PUT", "/api/v1/helixwork/1A2B3C4D/port/2/enabled", R"({"value": 1})", 200, noDevice},
        {"PUT", "/api/v1/helixwork/1A2B3C4D/port/2/enabled", "{", 200,
         "\"parameters\": null\n    },\n    \"response\": {\n        \"errorCode\": \"oErrParse\",\n"
         "        \"errorMessage\": \"JSON Parsing Error at offset 1: Missing a name for object member.\"\n  "
         "  }\n}"},
        {"GET", "/api/v1/helixwork/1A2B3C4D/usb/0/portenable", "", 422,
         "{\n    \"errorCode\": \"oErrParam\",\n    \"errorMessage\": \"Requested operation does not support "
         "GET "
         "calls.\"\n}"},
        {"GET", "/api/v1/helixwork/1A2B3C4D/nosuch/0/x", "", 400,
         "{\n    \"errorCode\": \"oErrParam\",\n    \"errorMessage\": \"Invalid Entity Class: nosuch\"\n}"},
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    // Six clients each send every case four times, 6 × 4 × 5 = 120 requests, overlapping on the
    // server's connections.
    for (int client = 0; client < 6; ++client) {
        clients.emplace_back([&] {
            for (int round = 0; round < 4; ++round) {
                for (const auto& c : cases) {
                    auto reply = http.request(c.method, c.target, c.body);
                    // A missing reply counts as wrong; the size check comes before the suffix
                    // compare so the compare never starts before the body's beginning.
                    const bool right = reply && reply->status == c.status &&
                                       reply->body.size() >= c.bodyEnd.size() &&
                                       reply->body.compare(reply->body.size() - c.bodyEnd.size(),
                                                           c.bodyEnd.size(), c.bodyEnd) == 0 &&
                                       bindertest::hasCorsHeaders(*reply);
                    // Only the first wrong reply is reported in full, so a broken endpoint does
                    // not flood the log; the total is checked after the join.
                    if (!right && wrong++ == 0)
                        ADD_FAILURE() << c.target << "\n" << (reply ? reply->raw : "no reply");
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
