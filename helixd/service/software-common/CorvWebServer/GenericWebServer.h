#pragma once
// The one implementation of CorvWebServer, over an HTTP layer server type S (plain or TLS).

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "software-common/CorvWebServer/CorvWebServer.h"
#include "software-common/CorvWebServer/HttpLayer.h"
#include "software-common/Logging/LoggerRegistry.h"

namespace Corvanta::WebServer {

// The logger "CorvWebServer", shared by both instances.
const std::shared_ptr<spdlog::logger>& webServerLogger();

template <class S> class GenericWebServer : public CorvWebServer {
public:
    ~GenericWebServer() override { serverEnable(false); }

    void serverEnable(bool enable) override;
    void addEndpoint(const std::string& pattern, const std::string& method,
                     std::function<std::string()> handler) override {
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
        addEndpointInternal(pattern, method, asEndpointDelegate(std::move(handler)));
    }
    void removeEndpoint(const std::string& pattern, const std::string& method) override;
    std::string getEndpoints(std::string prefix) override;
    void _registerDefaultEndpoints() override;

    std::shared_ptr<S> getServer() const { return _server; }

protected:
    GenericWebServer(std::shared_ptr<S> server, const std::string& address, uint16_t port,
                     size_t threadCount);

    void addEndpointInternal(const std::string& pattern, const std::string& method, EndpointDelegate handler);
    static Http::Handler AsSimpleWebServerEndpoint(EndpointDelegate handler);
    static HttpHeaders_t AsCorvWebHeader(const Http::Headers& headers);
    static Http::Headers AsSimpleWebHeader(const HttpHeaders_t& headers);

    std::shared_ptr<S> _server;
    std::unique_ptr<std::thread> _serverThread;
};

template <class S>
GenericWebServer<S>::GenericWebServer(std::shared_ptr<S> server, const std::string& address, uint16_t port,
                                      size_t threadCount)
    : _server(std::move(server)) {
    webServerLogger()->debug("Setting server address to {}", address);
    _server->config.address = address;
    _server->config.port = port;
    webServerLogger()->debug("Setting server thread pool size to {}", threadCount);
    _server->config.thread_pool_size = threadCount;
}

template <class S> void GenericWebServer<S>::serverEnable(bool enable) {
    const auto& logger = webServerLogger();
    if (enable) {
        // Replacing a running thread would end the process.
        if (_serverThread && _serverThread->joinable()) {
            logger->warn("Server is already enabled");
            return;
        }
        _registerDefaultEndpoints();
        _server->prepare();
        _serverThread = std::make_unique<std::thread>([server = _server] {
            const auto threadLogger = Corvanta::Logging::createLogger("CorvWebServer::serverThread");
            threadLogger->info("Starting SimpleWebServer");
            try {
                server->start();
                threadLogger->info("Server instance stopped");
            } catch (const std::exception& e) {
                threadLogger->error("Web Server Exception: {}", e.what());
                threadLogger->critical("Unable to enable _server->  Address is likely already taken");
            } catch (...) {
            }
        });
        return;
    }
    logger->info("Stopping server thread");
    _server->stop();
    if (_serverThread && _serverThread->joinable()) {
        logger->debug("Waiting for server thread to complete");
        _serverThread->join();
        logger->info("Server thread stopped");
    }
}

template <class S>
void GenericWebServer<S>::addEndpointInternal(const std::string& pattern, const std::string& method,
                                              EndpointDelegate handler) {
    webServerLogger()->debug("Registering {} endpoint \"{}\"", method, pattern);
    _server->resource.add(pattern, method, AsSimpleWebServerEndpoint(std::move(handler)));
}

template <class S>
void GenericWebServer<S>::removeEndpoint(const std::string& pattern, const std::string& method) {
    webServerLogger()->debug("Removing {} endpoint \"{}\"", method, pattern);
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
        const std::string_view afterFirst = std::string_view(pattern).substr(pattern.empty() ? 0 : 1);
        if (!afterFirst.starts_with(prefix) && pattern.find('(') == std::string::npos) continue;
        std::string entry = "[ ";
        bool first = true;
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
    _server->on_error = [](const Http::Request& request, const boost::system::error_code& code) {
        const auto& logger = webServerLogger();
        if (!request.method.empty() || !request.path.empty()) {
            logger->error("{} {} failed", request.method, request.path);
        }
        // A client closing its connection is how every connection ends: no warning for that.
        const auto level = Http::isTlsError(code)      ? spdlog::level::trace
                           : Http::isNormalClose(code) ? spdlog::level::debug
                                                       : spdlog::level::warn;
        logger->log(level, "Server.on_error: {:x}, {}", code.value(), code.message());
    };
    _server->default_resource["PUT"] = [this](const Http::Request& request) {
        webServerLogger()->warn("Unknown PUT request: {}", request.path);
        Http::Response reply;
        reply.status = 404;
        const auto body = getEndpoints("");
        reply.body.assign(body.begin(), body.end());
        return reply;
    };
}

template <class S> Http::Handler GenericWebServer<S>::AsSimpleWebServerEndpoint(EndpointDelegate handler) {
    return [handler = std::move(handler)](const Http::Request& request) {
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

extern template class GenericWebServer<Http::HttpServer>;
extern template class GenericWebServer<Http::HttpsServer>;

} // namespace Corvanta::WebServer
