#include "BinderTestSupport.h"
#include "text_match/TextMatch.h"


namespace bindertest {

LoopbackServer::LoopbackServer(size_t threads)
    : port_(WebServerTest::freePort()),
      server_(Corvanta::WebServer::createHTTPServer("127.0.0.1", port_, threads)) {}

LoopbackServer::~LoopbackServer() {
    stop();
}

bool LoopbackServer::start() {
    server_->serverEnable(true);
    // started_ is set before the wait, so stop() still disables the server when start() reports
    // that it never listened.
    started_ = true;
    return WebServerTest::waitUntilListening(port_, false);
}

void LoopbackServer::stop() {
    if (started_) server_->serverEnable(false);
    started_ = false;
}

std::optional<WebServerTest::RawResponse>
LoopbackServer::request(const std::string& method, const std::string& target, const std::string& body) const {
    auto connection = WebServerTest::TestConnection::open(port_, false);
    if (!connection) return std::nullopt;
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A Content-Length goes out with every non-empty body, and with PUT even when its body is
    // empty ("Content-Length: 0"). A GET with no body sends only the request line, Host and the
    // blank line.
    if (!body.empty() || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (!connection->send(text)) return std::nullopt;
    return connection->readResponse();
}

std::optional<std::string> withoutTimestamp(const std::string& body) {
    const auto match =
        helix::textmatch::search(body, R"re("timestamp": "(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")re");
    // The pattern needs exactly three fraction digits and a trailing "Z". Only the first match is
    // replaced, and the text around it is kept as it is.
    if (!match) return std::nullopt;
    return body.substr(0, match->position) + "\"timestamp\": \"<timestamp>\"" +
           body.substr(match->position + match->groups[0].size());
}

bool hasCorsHeaders(const WebServerTest::RawResponse& reply) {
    const std::pair<const char*, const char*> expected[] = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS"},
        {"Access-Control-Allow-Headers", "X-PINGOTHER, Content-Type"},
        {"Access-Control-Max-Age", "86400"},
    };
    for (const auto& [name, value] : expected) {
        // A header sent twice fails the check even when both copies are right. Values are compared
        // exactly, so "PUT,POST" would not pass.
        if (reply.count(name) != 1 || reply.header(name) != value) return false;
    }
    return true;
}

} // namespace bindertest
