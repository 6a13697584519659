// What requests write into the real service's log (helixd.log): request data goes in with its control
// characters escaped, so a body cannot forge a line of its own; of a body only the first KiB goes in, with
// its whole length; and requests refused for an unclear end are told at most once a second with their
// number, as other refusals are.

#include "ServiceProcess.h"
#include "ServiceRequests.h"
#include "TestConnection.h"
#include "test_wait/Eventually.h"
#include "text_match/TextMatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace servicetest {
namespace {

using helix::testwait::eventually;
using WebServerTest::TestConnection;

const std::string kWritePath = "/api/v1/helixwork/0A170001/port/1/enabled";

class ServiceRequestLog : public testing::Test {
protected:
    void SetUp() override {
        service.emplace(scratch.path(), std::vector<std::string>{"-d", loopbackConfiguration(port, 0)});
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(service->waitUntilRunning()) << service->output();
        ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    }
    void TearDown() override {
        if (!service) return;
        service->signal(SIGTERM);
        EXPECT_EQ(service->waitForExit(), 0) << service->output();
    }

    std::string log() const { return readFile(service->logFile()); }
    // The log's lines once one of them holds text (the log is written out about once a second).
    std::vector<std::string> linesOnceLogged(const std::string& text) {
        std::string all;
        eventually([&] {
            all = log();
            return all.find(text) != std::string::npos;
        });
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    ScratchDirectory scratch;
    const uint16_t port = WebServerTest::freePort();
    std::optional<ServiceProcess> service;
};

// A line as the logger starts one: "[date time] [level] [logger:line] ".
bool isLoggerLine(const std::string& line) {
    return helix::textmatch::matchWhole(line, R"(\[\d{4}-\d\d-\d\d [^\]]*\] \[[a-z]+\] \[[^\]]*\] .*)")
        .has_value();
}

// A body holding a line break followed by text that looks like a log line of its own, and other control
// characters (a terminal's escape sequence, a carriage return): each shows in the log as an escape, and
// the forged text stays inside the payload's line.
TEST_F(ServiceRequestLog, ControlCharactersInABodyCannotForgeALogLine) {
    const std::string forged = "[2026-12-16 02:00:00.000] [critical] [HelixManager:1] the hub is on fire";
    const std::string body = "{\"value\": 1}\n" + forged + "\r\n\x1b[31mred\x7f\\n";
    const auto reply = jsonRequest(port, "PUT", kWritePath, body);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);

    const auto lines = linesOnceLogged("JSON Payload: ");
    size_t payloadLines = 0, forgedLines = 0;
    for (const auto& line : lines) {
        if (line.find("the hub is on fire") != std::string::npos) {
            ++forgedLines;
            // Only inside the payload's own line, which the logger started.
            EXPECT_TRUE(isLoggerLine(line) && line.find("JSON Payload: ") != std::string::npos)
                << "a line the logger did not start: " << line;
        }
        if (line.find("JSON Payload: ") == std::string::npos) continue;
        ++payloadLines;
        EXPECT_NE(line.find("{\"value\": 1}\\n" + forged + "\\r\\n\\x1B[31mred\\x7F\\\\n"), std::string::npos)
            << line;
    }
    EXPECT_EQ(forgedLines, 1u);
    EXPECT_EQ(payloadLines, 1u);
}

// A body of almost 1 MiB puts its first KiB and its length into the log, not the whole body: a few such
// requests used to rotate out the whole kept history.
TEST_F(ServiceRequestLog, OfABodyOnlyItsFirstKibibyteAndItsLengthAreLogged) {
    const std::string head = "{\"value\": \"";
    const std::string body = head + std::string(1000 * 1000, 'b') + "\"}";
    const auto before = std::filesystem::file_size(service->logFile());
    for (int i = 0; i < 8; ++i) {
        const auto reply = jsonRequest(port, "PUT", kWritePath, body);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->status, 200);
    }
    const std::string told = "... (" + std::to_string(body.size()) + " bytes)";
    ASSERT_TRUE(eventually([&] { return occurrences(log(), told) == 8; })) << occurrences(log(), told);
    const auto lines = linesOnceLogged(told);
    for (const auto& line : lines) {
        if (line.find("JSON Payload: ") == std::string::npos) continue;
        EXPECT_NE(line.find("JSON Payload: " + head + std::string(1024 - head.size(), 'b') + told),
                  std::string::npos)
            << line.substr(0, 200);
    }
    // All eight together write less than an eighth of one body (whatever else the service logs meanwhile).
    const auto grown = std::filesystem::file_size(service->logFile()) - before;
    EXPECT_LT(grown, body.size() / 8) << grown << " bytes logged for eight requests";
}

// Requests refused for an unclear end, each on its own connection, are told once a second at most, each
// refusal counted; before, each wrote two lines of its own.
TEST_F(ServiceRequestLog, RequestsRefusedForAnUnclearEndAreLoggedOnceASecondWithTheirCount) {
    constexpr size_t kRefused = 300;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kRefused; ++i) {
        auto connection = TestConnection::open(port, false);
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        ASSERT_TRUE(connection->send("GET /api/v1/version HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n"
                                     "Content-Length: 0\r\n\r\n"));
        ASSERT_TRUE(connection->closesWithoutReply(std::chrono::seconds(30)));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Told: one for a line in full, plus the number each line says were left out.
    const auto told = [&](std::vector<std::string>* refusalLines) {
        size_t count = 0;
        for (const auto& line : linesOnceLogged("")) {
            const auto more = helix::textmatch::search(line, R"((\d+) more refused since the last report)");
            if (!more) continue;
            const bool full =
                line.find("Refused GET /api/v1/version: its end is unclear") != std::string::npos;
            count += (full ? 1 : 0) + std::stoul(more->groups[1]);
            if (refusalLines) refusalLines->push_back(line);
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return told(nullptr) >= kRefused; })) << told(nullptr) << " of " << kRefused;
    std::vector<std::string> refusalLines;
    EXPECT_EQ(told(&refusalLines), kRefused) << [&] {
        std::string text;
        for (const auto& line : refusalLines)
            text += line + "\n";
        return text;
    }();
    EXPECT_LE(refusalLines.size(), seconds + 3) << refusalLines.size() << " lines in " << seconds << " s";
    std::set<std::string> secondsWithALine;
    for (const auto& line : refusalLines)
        EXPECT_TRUE(secondsWithALine.insert(line.substr(0, 20)).second)
            << "two lines in one second: " << line;
    // Nothing else is written per refused request.
    EXPECT_LT(occurrences(log(), "Server.on_error"), 10u);
}

} // namespace
} // namespace servicetest
