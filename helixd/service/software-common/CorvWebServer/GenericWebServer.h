/*
 * Implements CorvWebServer on an HTTP layer server S: routes are wrapped with CORS headers,
 * converted between this server's request and reply types and S's, and stored in S's resource
 * table. serverEnable(true) sets the default error, refusal and unknown-PUT handlers, prepares S
 * and runs its start on a dedicated thread, which reports through a shared future whether it
 * listens. waitForListening reads that future. serverEnable(false) and the destructor stop S and
 * join the thread.
 */
#pragma once
// The one implementation of CorvWebServer, over an HTTP layer server type S (plain or TLS).

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "software-common/CorvWebServer/CorvWebServer.h"
#include "software-common/CorvWebServer/HttpLayer.h"
#include "software-common/CorvWebServer/RefusalReply.h"
#include "software-common/CorvWebServer/RequestFraming.h"
#include "software-common/Logging/LogSafeText.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "software-common/Logging/RateLimitedLog.h"

namespace Corvanta::WebServer {

// The logger "CorvWebServer", shared by both instances.
const std::shared_ptr<spdlog::logger>& webServerLogger();

// Why a server could not listen on address:port, from what its start threw: an address text that is no IP
// address, or the system's reason (port in use, address not on this machine, no permission).
std::string listenFailureCause(const std::string& address, uint16_t port, const std::exception& error);

// Logs what a server itself reports (Http::ServerError) and the requests it refuses for an unclear end
// (Http::FramingFault): refusals at warn, at most one line a second with the number refused since (and that
// number once a burst is over), so that a flood of requests does not flood the log too; a client that left
// at debug.
class ServerErrorLog {
public:
    ServerErrorLog();
    void log(const Http::Request& request, const boost::system::error_code& code);

private:
    // Rate-limits the refusal warnings; the callback given in the constructor writes the closing
    // count once a burst has ended.
    Corvanta::Logging::RateLimitedLog _refusals;
};

template <class S> class GenericWebServer : public CorvWebServer {
public:
    // Stops and joins the server thread first, since destroying _serverThread while it is still
    // joinable would end the process.
    ~GenericWebServer() override { serverEnable(false); }

    void serverEnable(bool enable) override;
    std::optional<std::string> waitForListening() override;
    void addEndpoint(const std::string& pattern, const std::string& method,
                     std::function<std::string()> handler) override {
        // Each overload wraps its handler with CORS headers before storing it; this one's handler
        // ignores the request entirely.
        addEndpointInternal(pattern, method, asEndpointDelegate(std::move(handler)));
    }
    void addEndpoint(const std::string& pattern, const std::string& method,
                     std::function<std::string(const std::string& path)> handler) override {
        addEndpointInternal(pattern, method, asEndpointDelegate(std::move(handler)));
    }
    void addEndpoint(
        const std::string& pattern, const std::string& method,
        std::function<std::string(const std::string& path, const std::string& body)> handler) override {
        addEndpointInternal(pattern, method, asEndpointDelegate(std::move(handler)));
    }
    void addEndpoint(const std::string& pattern, const std::string& method,
                     EndpointDelegate handler) override {
        // Without a dispatch choice the handler runs on a worker.
        addEndpoint(pattern, method, std::move(handler), HandlerDispatch::onWorker);
    }
    void addEndpoint(const std::string& pattern, const std::string& method, EndpointDelegate handler,
                     HandlerDispatch dispatch) override {
        addEndpointInternal(pattern, method, asEndpointDelegate(std::move(handler)), dispatch);
    }
    void removeEndpoint(const std::string& pattern, const std::string& method) override;
    std::string getEndpoints(std::string prefix) override;
    void _registerDefaultEndpoints() override;

    std::shared_ptr<S> getServer() const { return _server; }

protected:
    // Only records address, port and pool size in S's config; nothing is bound until
    // serverEnable(true).
    GenericWebServer(std::shared_ptr<S> server, const std::string& address, uint16_t port,
                     size_t threadCount);

    void addEndpointInternal(const std::string& pattern, const std::string& method, EndpointDelegate handler,
                             HandlerDispatch dispatch = HandlerDispatch::onWorker);
    static Http::Handler AsSimpleWebServerEndpoint(EndpointDelegate handler);
    static HttpHeaders_t AsCorvWebHeader(const Http::Headers& headers);
    static Http::Headers AsSimpleWebHeader(const HttpHeaders_t& headers);

    std::shared_ptr<S> _server;
    std::unique_ptr<std::thread> _serverThread;
    // Set by the server thread once it listens (none) or has failed to (the cause).
    std::shared_future<std::optional<std::string>> _listening;
    // Held by shared pointer because on_error captures a copy, which keeps the log alive for as
    // long as S holds that callback.
    std::shared_ptr<ServerErrorLog> _serverErrorLog = std::make_shared<ServerErrorLog>();
};

template <class S>
GenericWebServer<S>::GenericWebServer(std::shared_ptr<S> server, const std::string& address, uint16_t port,
                                      size_t threadCount)
    : _server(std::move(server)) {
    SPDLOG_LOGGER_DEBUG(webServerLogger(), "Setting server address to {}", address);
    _server->config.address = address;
    _server->config.port = port;
    SPDLOG_LOGGER_DEBUG(webServerLogger(), "Setting server thread pool size to {}", threadCount);
    _server->config.thread_pool_size = threadCount;
}

template <class S> void GenericWebServer<S>::serverEnable(bool enable) {
    const auto& logger = webServerLogger();
    if (enable) {
        // Replacing a running thread would end the process.
        if (_serverThread && _serverThread->joinable()) {
            SPDLOG_LOGGER_WARN(logger, "Server is already enabled");
            return;
        }
        // The default handlers are set before prepare and before the thread starts, and each
        // enable assigns them again, replacing the previous ones.
        _registerDefaultEndpoints();
        _server->prepare();
        // The promise lives on the heap, shared with the thread lambda, while _listening keeps its
        // future; a new enable replaces the previous future.
        auto listening = std::make_shared<std::promise<std::optional<std::string>>>();
        _listening = listening->get_future().share();
        _serverThread = std::make_unique<std::thread>([server = _server, listening] {
            const auto threadLogger = Corvanta::Logging::createLogger("CorvWebServer::serverThread");
            // set_value may be called only once on a promise, so report lets just the first
            // outcome through: a listen followed by a later stop stays reported as listening.
            bool reported = false;
            const auto report = [&](std::optional<std::string> cause) {
                if (reported) return;
                reported = true;
                listening->set_value(std::move(cause));
            };
            SPDLOG_LOGGER_INFO(threadLogger, "Starting SimpleWebServer");
            try {
                // The callback reports success. If start returns without having called it, the
                // next line reports a stop before listening; otherwise that report is ignored.
                server->start([&] { report(std::nullopt); });
                report(std::string("the server was stopped before it listened"));
                SPDLOG_LOGGER_INFO(threadLogger, "Server instance stopped");
            } catch (const std::exception& e) {
                const auto cause = listenFailureCause(server->config.address, server->config.port, e);
                report(cause);
                SPDLOG_LOGGER_ERROR(threadLogger, "Web Server Exception: {}", e.what());
                SPDLOG_LOGGER_CRITICAL(threadLogger,
                                       "Unable to enable _server->  Address is likely already taken "
                                       "(cause: {})",
                                       cause);
            } catch (...) {
                // An exception not derived from std::exception still settles the promise, so a
                // waiter is not left blocked by it.
                report(std::string("the server thread failed"));
            }
        });
        return;
    }
    SPDLOG_LOGGER_INFO(logger, "Stopping server thread");
    // stop is called even when the server was never enabled, because the header allows disabling
    // in any state.
    _server->stop();
    if (_serverThread && _serverThread->joinable()) {
        SPDLOG_LOGGER_DEBUG(logger, "Waiting for server thread to complete");
        // join waits for start to return. A joined thread is no longer joinable, so a second
        // disable only calls stop and a later enable can start a new thread.
        _serverThread->join();
        SPDLOG_LOGGER_INFO(logger, "Server thread stopped");
    }
}

template <class S> std::optional<std::string> GenericWebServer<S>::waitForListening() {
    // With no enable yet there is no future to wait on, so a cause is returned at once.
    if (!_listening.valid()) return std::string("the server was not enabled");
    // A shared_future can be read repeatedly: this blocks until the server thread reports, then
    // gives the same outcome to every later call until the next enable.
    return _listening.get();
}

template <class S>
void GenericWebServer<S>::addEndpointInternal(const std::string& pattern, const std::string& method,
                                              EndpointDelegate handler, HandlerDispatch dispatch) {
    SPDLOG_LOGGER_DEBUG(webServerLogger(), "Registering {} endpoint \"{}\"", method, pattern);
    // Any exception from resource.add, such as the std::regex_error the base class documents for a
    // bad pattern, passes to the caller unchanged.
    _server->resource.add(pattern, method, AsSimpleWebServerEndpoint(std::move(handler)), dispatch);
}

template <class S>
void GenericWebServer<S>::removeEndpoint(const std::string& pattern, const std::string& method) {
    SPDLOG_LOGGER_DEBUG(webServerLogger(), "Removing {} endpoint \"{}\"", method, pattern);
    _server->resource.remove(pattern, method);
}

template <class S> std::string GenericWebServer<S>::getEndpoints(std::string prefix) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("message");
    writer.String("The endpoint you are looking for does not exist.");
    writer.Key("registered_endpoints");
    writer.StartArray();
    for (const auto& [pattern, route] : _server->resource.routes()) {
        // The pattern's first character is skipped before the prefix is matched; for example,
        // pattern "/status" with prefix "stat" is listed, and an empty prefix lists every route.
        const std::string_view afterFirst = std::string_view(pattern).substr(pattern.empty() ? 0 : 1);
        // A pattern containing "(" is listed whatever the prefix.
        if (!afterFirst.starts_with(prefix) && pattern.find('(') == std::string::npos) continue;
        std::string entry = "[ ";
        bool first = true;
        // Builds an entry like "[ GET, PUT ] /status", with the methods in the order route.methods
        // yields them.
        for (const auto& [method, handler] : route.methods) {
            if (!first) entry += ", ";
            entry += method;
            first = false;
        }
        entry += " ] ";
        entry += pattern;
        writer.String(entry.c_str(), static_cast<rapidjson::SizeType>(entry.size()));
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

template <class S> void GenericWebServer<S>::_registerDefaultEndpoints() {
    // The error callback captures the log by shared pointer rather than this, so it stays valid
    // however long S keeps the callback.
    _server->on_error = [log = _serverErrorLog](const Http::Request& request,
                                                const boost::system::error_code& code) {
        // Server-reported errors and framing faults go to ServerErrorLog; every other code is
        // logged here.
        if (code.category() == Http::serverErrorCategory() || code.category() == Http::framingErrorCategory())
            return log->log(request, code);
        const auto& logger = webServerLogger();
        if (!request.method.empty() || !request.path.empty()) {
            SPDLOG_LOGGER_ERROR(logger, "{} {} failed", Corvanta::Logging::logSafeText(request.method),
                                Corvanta::Logging::logSafeText(request.path));
        }
        // A client closing its connection is how every connection ends: no warning for that.
        const auto level = Http::isTlsError(code)      ? spdlog::level::trace
                           : Http::isNormalClose(code) ? spdlog::level::debug
                                                       : spdlog::level::warn;
        SPDLOG_LOGGER_CALL(logger, level, "Server.on_error: {:x}, {}", code.value(), code.message());
    };
    // Refusals are answered with the CORS set as it is now; a later change to _corsHeaders reaches
    // them only after the next enable.
    _server->refusal_reply = [cors = _corsHeaders](Http::ServerError why) { return refusalReply(why, cors); };
    // Captures this, so the handler calls this object's getEndpoints at request time and also
    // lists routes added after enabling.
    _server->default_resource["PUT"] = [this](const Http::Request& request) {
        SPDLOG_LOGGER_WARN(webServerLogger(), "Unknown PUT request: {}",
                           Corvanta::Logging::logSafeText(request.path));
        Http::Response reply;
        reply.status = 404;
        const auto body = getEndpoints("");
        reply.body.assign(body.begin(), body.end());
        return reply;
    };
}

template <class S> Http::Handler GenericWebServer<S>::AsSimpleWebServerEndpoint(EndpointDelegate handler) {
    return [handler = std::move(handler)](const Http::Request& request) {
        // Each request's headers are copied into this server's header type, and its method, path
        // and body are passed on as they are.
        HttpRequest_t corvRequest{request.method, request.path, AsCorvWebHeader(request.headers),
                                  request.body};
        HttpResponse_t corvReply = handler(corvRequest);
        Http::Response reply;
        reply.status = corvReply.status;
        reply.headers = AsSimpleWebHeader(corvReply.headers);
        reply.body = std::move(corvReply.content);
        return reply;
    };
}

template <class S> HttpHeaders_t GenericWebServer<S>::AsCorvWebHeader(const Http::Headers& headers) {
    HttpHeaders_t result;
    for (const auto& header : headers)
        result.insert(header);
    return result;
}

template <class S> Http::Headers GenericWebServer<S>::AsSimpleWebHeader(const HttpHeaders_t& headers) {
    return Http::Headers(headers.begin(), headers.end());
}

// Declares the two instantiations as compiled elsewhere, so files including this header do not
// instantiate the template themselves.
extern template class GenericWebServer<Http::HttpServer>;
extern template class GenericWebServer<Http::HttpsServer>;

} // namespace Corvanta::WebServer
