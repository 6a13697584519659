// The real service under floods of concurrent REST requests, with two emulated hubs on faked USB devices,
// the second of them silent or slow. Each hub's requests stay within a bounded share of the service: the
// other hub keeps answering, a hub that is there answers with its own error (busy or time-out) and never
// as missing, the links made for a burst close again once idle, and running out of descriptors is an
// error for the requests that meet it, never the end of the service.

#include "ServiceLogLines.h"
#include "ServiceOverFakedUsb.h"
#include "ServiceRequests.h"
#include "test_wait/Eventually.h"
#include "text_match/TextMatch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

// The lines after the first one that mentions marker (all of them when marker is empty), up to the next
// one that mentions stop (or the end).
std::vector<FileLogLine> linesBetween(const std::vector<FileLogLine>& lines, const std::string& marker,
                                      const std::string& stop) {
    auto it = lines.begin();
    if (!marker.empty()) {
        it = std::find_if(lines.begin(), lines.end(),
                          [&](const FileLogLine& l) { return l.message.find(marker) != std::string::npos; });
        if (it == lines.end()) return {};
    }
    std::vector<FileLogLine> between;
    for (; it != lines.end(); ++it) {
        if (!stop.empty() && it->message.find(stop) != std::string::npos) break;
        if (it->message.find(marker) == std::string::npos || marker.empty()) between.push_back(*it);
    }
    return between;
}

// The lines that the requests to a device write: the UEI endpoint's, the bridge's and the manager's.
bool onRequestPath(const FileLogLine& line) {
    return line.logger == "HelixworkAsHttpBinder" || line.logger == "HelixworkAsHttp" ||
           line.logger == "HelixManager";
}

// How many refusals as busy a device's line tells: one for a refusal logged in full, plus the number it
// says were left out since the line before; none for any other line.
size_t busyRefusalsTold(const FileLogLine& line) {
    const auto count =
        helix::textmatch::search(line.message, R"((\d+) more refused as busy since the last report)");
    if (!count) return 0;
    return (line.message.rfind("Refused", 0) == 0 ? 1 : 0) + std::stoul(count->groups[1]);
}

// Clients that each ask again as soon as they have their reply, on a connection they keep, as scripts
// that retry do; they stop once enough requests have been refused as busy.
std::map<std::string, size_t> retryUntilRefused(uint16_t port, const std::string& path, size_t clients,
                                                size_t refusals) {
    std::mutex mutex;
    std::map<std::string, size_t> outcomes;
    std::atomic<size_t> refused{0};
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            std::unique_ptr<TestConnection> connection;
            while (refused.load() < refusals) {
                if (!connection) connection = TestConnection::open(port, false);
                std::optional<Reply> reply;
                if (connection && connection->send(requestText("GET", path))) reply = replyOn(*connection);
                if (!reply) connection.reset();
                const std::string outcome = outcomeOf(reply);
                if (outcome == "oErrBusy") ++refused;
                std::lock_guard lock(mutex);
                ++outcomes[outcome];
            }
        });
    for (auto& thread : threads)
        thread.join();
    return outcomes;
}

// A marker in the log: a read whose class no device has, which the endpoint logs with its path.
void markLog(uint16_t port, const std::string& marker) {
    const auto reply = jsonRequest(port, "GET", "/api/v1/helixwork/0A170001/" + marker + "/0/serialnumber");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 400) << reply->text;
}

// Scripts retrying against a hub that fell silent get thousands of busy replies. The log tells them at
// most once a second with their number (the last number of the burst too), and a refused request writes
// less to the log than a served one: before, each wrote about five lines, and a minute of such a loop
// used up the whole kept history of the log.
TEST_F(ServiceWithTwoHubs, RefusalsAsBusyAreLoggedOnceASecondWithTheirCount) {
    // What a served request writes: one client, one request after the other, none refused.
    constexpr size_t kServed = 40;
    markLog(port, "servedbegin");
    auto connection = TestConnection::open(port, false);
    ASSERT_NE(connection, nullptr);
    for (size_t i = 0; i < kServed; ++i) {
        ASSERT_TRUE(connection->send(requestText("GET", kHealthyPath)));
        ASSERT_EQ(outcomeOf(replyOn(*connection)), "value") << i;
    }
    connection.reset();
    markLog(port, "servedend");

    other->emu->changeFaults([](hubemu::Faults& f) { f.silent = true; });
    markLog(port, "floodbegin");
    const auto floodStart = std::chrono::steady_clock::now();
    const auto outcomes = retryUntilRefused(port, kOtherPath, 16, 1500);
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    const size_t refused = outcomes.count("oErrBusy") ? outcomes.at("oErrBusy") : 0;
    size_t served = 0;
    for (const auto& [outcome, count] : outcomes) {
        EXPECT_TRUE(outcome == "oErrBusy" || outcome == "oErrTimeout") << describe(outcomes);
        if (outcome != "oErrBusy") served += count;
    }
    ASSERT_GE(refused, 1500u) << describe(outcomes);

    // Every refusal is told once the burst is over, the last ones too, without a further request.
    const auto floodLines = [&] {
        return linesBetween(fileLogLines(readFile(service->logFile())), "floodbegin", "");
    };
    size_t told = 0;
    EXPECT_TRUE(eventually([&] {
        told = 0;
        for (const auto& line : floodLines())
            told += busyRefusalsTold(line);
        return told >= refused;
    })) << told
        << " of " << refused << " refusals told\n"
        << describe(outcomes);
    EXPECT_EQ(told, refused);

    const auto all = fileLogLines(readFile(service->logFile()));
    const auto servedLines = linesBetween(all, "servedbegin", "servedend");
    size_t servedLineCount = 0, servedBytes = 0;
    for (const auto& line : servedLines)
        if (onRequestPath(line)) {
            ++servedLineCount;
            servedBytes += line.bytes;
        }
    ASSERT_GT(servedLineCount, 0u) << "served requests log";
    const double linesPerServed = static_cast<double>(servedLineCount) / kServed;
    const double bytesPerServed = static_cast<double>(servedBytes) / kServed;

    size_t refusalLines = 0, otherLines = 0, floodBytes = 0, joined = 0;
    std::set<std::string> refusalSeconds;
    for (const auto& line : linesBetween(all, "floodbegin", "")) {
        if (!onRequestPath(line)) continue;
        // A request says what it asks once it has joined the hub's line, also when it is then refused after
        // waiting for its turn; one refused at once says nothing.
        if (line.logger == "HelixworkAsHttpBinder" && line.message.rfind("tokens: ", 0) == 0) ++joined;
        floodBytes += line.bytes;
        if (busyRefusalsTold(line) > 0) {
            ++refusalLines;
            EXPECT_TRUE(refusalSeconds.insert(line.second).second)
                << "two refusal lines within one second: " << line.second << " " << line.message;
        } else {
            ++otherLines;
        }
    }
    // The requests that were not refused (each timed out on the silent hub) log as served ones do, those
    // refused after waiting their two request lines; a few more lines come from links connected and closed
    // meanwhile.
    const size_t refusedAfterWaiting = joined > served ? joined - served : 0;
    EXPECT_LE(otherLines, served * linesPerServed + 2 * refusedAfterWaiting + 20)
        << "refused requests log lines of their own: " << otherLines << " lines for " << served
        << " requests served, " << refusedAfterWaiting << " refused after waiting and " << refused
        << " refused";
    EXPECT_LE(refusalLines, floodSeconds + 3);
    const double bytesPerRefusal =
        (static_cast<double>(floodBytes) - served * bytesPerServed) / static_cast<double>(refused);
    EXPECT_LT(bytesPerRefusal, bytesPerServed / 10)
        << bytesPerRefusal << " bytes logged per refusal, " << bytesPerServed << " per served request";
    std::printf("Logged per served request: %.0f bytes in %.1f lines; per refusal: %.1f bytes (%zu refused, "
                "%zu served in %.1f s)\n",
                bytesPerServed, linesPerServed, bytesPerRefusal, refused, served, floodSeconds);
}

} // namespace
} // namespace servicetest
