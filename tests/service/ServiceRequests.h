#pragma once
// REST requests to the real service on loopback for the end-to-end tests: one request on a connection
// of its own, its reply parsed as JSON, and members looked up by JSON pointer.

#include "TestConnection.h"

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace servicetest {

struct Reply {
    int status = 0;
    rapidjson::Document body;
    std::string text;
};

// The request line, a Host header and the body with its length.
inline std::string requestText(const std::string& method, const std::string& path, const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The reply as JSON; none when the connection failed or no reply came (TestConnection gives up after 5 s).
inline std::optional<Reply> replyOn(WebServerTest::TestConnection& connection) {
    const auto raw = connection.readResponse();
    if (!raw) return std::nullopt;
    Reply reply;
    reply.status = raw->status;
    reply.body.Parse(raw->body.c_str());
    reply.text = raw->body;
    return reply;
}

inline std::optional<Reply> jsonRequest(uint16_t port, const std::string& method, const std::string& path,
                                        const std::string& body = "") {
    auto connection = WebServerTest::TestConnection::open(port, false);
    if (!connection || !connection->send(requestText(method, path, body))) return std::nullopt;
    return replyOn(*connection);
}

inline const rapidjson::Value* at(const rapidjson::Document& document, const char* pointer) {
    return rapidjson::Pointer(pointer).Get(document);
}

// What one UEI reply says: "value", the error code's name, or why there is none.
inline std::string outcomeOf(const std::optional<Reply>& reply) {
    if (!reply) return "no reply";
    if (reply->status != 200) return "status " + std::to_string(reply->status);
    if (at(reply->body, "/response/value")) return "value";
    const auto* code = at(reply->body, "/response/errorCode");
    if (code && code->IsString()) return code->GetString();
    return "unexpected: " + reply->text;
}

// Counted outcomes as one line, for a failure's message.
inline std::string describe(const std::map<std::string, size_t>& outcomes) {
    std::string text;
    for (const auto& [outcome, count] : outcomes)
        text += outcome + " x" + std::to_string(count) + "; ";
    return text;
}

// Reads the path until the device answers with a value (a hub joins about one polling period after the
// start, or after it was plugged in); the last reply otherwise.
inline std::optional<Reply> readWhenAttached(uint16_t port, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<Reply> reply;
    while (std::chrono::steady_clock::now() < deadline) {
        reply = jsonRequest(port, "GET", path);
        if (reply && reply->status == 200 && at(reply->body, "/response/value") != nullptr) return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return reply;
}

} // namespace servicetest
