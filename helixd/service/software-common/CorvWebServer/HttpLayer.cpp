// The only translation unit that includes Boost.Beast (with HttpSession.h): TLS, the listener and the
// server threads.
#include "software-common/CorvWebServer/HttpLayer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "software-common/CorvWebServer/Connections.h"
#include "software-common/CorvWebServer/HandlerPool.h"
#include "software-common/CorvWebServer/HttpSession.h"

namespace Corvanta::WebServer::Http {

bool isTlsError(const error_code& code) {
    return code.category() == asio::error::get_ssl_category() ||
           code.category() == ssl::error::get_stream_category();
}

bool isNormalClose(const error_code& code) {
    return code == http::error::end_of_stream || code == asio::error::eof;
}

namespace {

class ServerErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "web server"; }
    std::string message(int value) const override {
        switch (static_cast<ServerError>(value)) {
        case ServerError::queueFull:
            return "too many requests are waiting for a handler";
        case ServerError::noWorker:
            return "no thread could be started for the handler";
        case ServerError::tooManyConnections:
            return "too many open connections";
        case ServerError::outOfDescriptors:
            return "out of file descriptors";
        case ServerError::clientLeft:
            return "the client closed its connection before the reply";
        case ServerError::stillRunningAtStop:
            return "the handler was still running when the server stopped";
        }
        return "unknown web server error";
    }
};

} // namespace

const boost::system::error_category& serverErrorCategory() {
    static const ServerErrorCategory category;
    return category;
}

error_code make_error_code(ServerError error) {
    return {static_cast<int>(error), serverErrorCategory()};
}

bool isRefusal(const error_code& code) {
    if (code.category() != serverErrorCategory()) return false;
    const auto error = static_cast<ServerError>(code.value());
    return error == ServerError::queueFull || error == ServerError::noWorker ||
           error == ServerError::tooManyConnections || error == ServerError::outOfDescriptors;
}

namespace {

using detail::Body;
using detail::refusalFor;
using detail::report;
using detail::Session;
using detail::toLibraryResponse;

// Runs the I/O loop until it is stopped; an exception escaping a completion handler must not end the thread.
void runLoop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
        }
    }
}

// One I/O context per I/O thread: a connection's reads, writes and in-place handlers all run on the one
// thread of the context it was accepted onto, so serving a request wakes no other thread. (With one
// context shared by every thread, each completion could wake another thread to run it.)
struct IoContexts {
    explicit IoContexts(size_t count) {
        for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            // Kept running while it has no connection, until stop().
            guards.emplace_back(contexts.back()->get_executor());
        }
    }

    asio::io_context& first() { return *contexts.front(); }
    // The contexts in turn, for each new connection.
    asio::io_context& next() { return *contexts[turn++ % contexts.size()]; }
    void stop() {
        for (auto& context : contexts)
            context->stop();
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    size_t turn = 0; // used by the accepting thread only
};

// A descriptor held in reserve: when the process has no other, giving it up lets one waiting connection be
// accepted and refused, instead of every waiting client hanging until descriptors come free.
int openReserve() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The bytes of a refusal sent on a connection that is closed right after, without reading a request.
std::string refusalBytes(const Server& server, ServerError why) {
    try {
        http::response<Body> response;
        toLibraryResponse(refusalFor(server, why), response);
        response.set(http::field::connection, "close");
        std::ostringstream out;
        out << response;
        return out.str();
    } catch (...) {
        return "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
}

// Accepts connections, handing them to the I/O contexts in turn, until the acceptor is closed.
struct Listener {
    // Spelled out: clang does not yet build aggregates from parentheses, as optional::emplace does.
    Listener(Server& server, IoContexts& io, tcp::acceptor& acceptor, ssl::context* tls,
             HandlerPool& handlers, Connections& connections)
        : server(server), io(io), acceptor(acceptor), tls(tls), handlers(handlers), connections(connections),
          tooManyConnections(refusalBytes(server, ServerError::tooManyConnections)),
          outOfDescriptors(refusalBytes(server, ServerError::outOfDescriptors)) {}
    ~Listener() {
        if (reserve >= 0) ::close(reserve);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    Server& server;
    IoContexts& io;
    tcp::acceptor& acceptor;
    ssl::context* tls;
    HandlerPool& handlers;
    Connections& connections;
    const std::string tooManyConnections;
    const std::string outOfDescriptors;
    int reserve = openReserve();
    asio::steady_timer retry{io.first()};

    void accept() {
        acceptor.async_accept(io.next(), [this](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) return acceptFailed(ec);
            if (reserve < 0) reserve = openReserve();
            if (connections.count() >= server.config.max_connections) {
                refuse(socket.native_handle(), ServerError::tooManyConnections);
            } else {
                try {
                    if (tls != nullptr) {
                        std::make_shared<Session<true>>(std::move(socket), server, handlers, connections,
                                                        *tls)
                            ->run();
                    } else {
                        std::make_shared<Session<false>>(std::move(socket), server, handlers, connections)
                            ->run();
                    }
                } catch (...) {
                    // Out of memory: an error for this connection only; the listener goes on.
                    if (socket.is_open()) refuse(socket.native_handle(), ServerError::tooManyConnections);
                }
            }
            error_code ignored;
            socket.close(ignored);
            accept();
        });
    }

    void acceptFailed(error_code ec) {
        const bool noDescriptor =
            ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
        if (noDescriptor && refuseWithReserve()) return accept();
        // Out of memory, or no reserve to use: try again shortly instead of spinning.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](error_code waitError) {
            if (!waitError) accept();
        });
    }

    // Accepts one waiting connection on the reserve descriptor and refuses it. False when none was taken.
    bool refuseWithReserve() {
        if (reserve < 0) return false;
        ::close(reserve);
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            refuse(fd, ServerError::outOfDescriptors);
            ::close(fd);
        }
        reserve = openReserve();
        return fd >= 0;
    }

    // Tells the client why before its connection is closed. Over TLS, where no reply can be written before
    // a handshake, the close alone tells it.
    void refuse(int fd, ServerError why) {
        report(server, Request{}, make_error_code(why));
        if (tls != nullptr) return;
        // Take what the client has sent already: closing on unread bytes would reset the connection, and
        // the reset could overtake the reply.
        std::array<char, 4096> scratch;
        for (int i = 0; i < 16 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
        }
        const std::string& bytes =
            why == ServerError::outOfDescriptors ? outOfDescriptors : tooManyConnections;
        [[maybe_unused]] const auto sent =
            ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    }
};

} // namespace

struct Server::Tls {
    ssl::context context{ssl::context::tlsv12_server};
};

struct Server::Runtime {
    explicit Runtime(const Config& config)
        : io(config.thread_pool_size),
          handlers(HandlerPoolLimits{config.max_handler_threads, config.max_queued_handlers,
                                     config.handler_idle_exit, config.handler_stop_deadline}) {}

    // First, so it goes last: every connection leaves it as it goes.
    Connections connections;
    IoContexts io;
    tcp::acceptor acceptor{io.first()};
    // After the I/O context, so it goes first: its handlers post their replies there.
    HandlerPool handlers;
};

struct Server::State {
    std::unique_ptr<Tls> tls;
    std::mutex mutex;
    bool serving = false;
    // Last, so it goes first: destroying it closes the listener and every connection.
    std::unique_ptr<Runtime> runtime;
};

Server::Server(std::unique_ptr<Tls> tls) : _state(std::make_unique<State>()) {
    _state->tls = std::move(tls);
}

Server::~Server() = default;

void Server::prepare() {
    std::lock_guard lock(_state->mutex);
    if (_state->serving) return;
    _state->runtime = std::make_unique<Runtime>(config);
}

void Server::start(const std::function<void()>& onListening) {
    std::unique_lock lock(_state->mutex);
    Runtime* runtime = _state->runtime.get();
    if (runtime == nullptr || runtime->io.first().stopped()) return;

    auto& acceptor = runtime->acceptor;
    try {
        tcp::endpoint endpoint;
        if (config.address.empty()) {
            error_code noIpv6;
            acceptor.open(tcp::v6(), noIpv6);
            if (noIpv6) acceptor.open(tcp::v4());
            endpoint = tcp::endpoint(noIpv6 ? tcp::v4() : tcp::v6(), config.port);
        } else {
            endpoint = tcp::endpoint(asio::ip::make_address(config.address), config.port);
            acceptor.open(endpoint.protocol());
        }
        acceptor.set_option(asio::socket_base::reuse_address(config.reuse_address));
        acceptor.bind(endpoint);
        acceptor.listen(128);
    } catch (...) {
        error_code ignored;
        acceptor.close(ignored);
        throw;
    }
    // Goes before the runtime whose I/O context its timer uses. Made before anyone hears that the server
    // listens: its reserve descriptor is open by then, so a process that runs out of descriptors right
    // after still refuses the connections that wait instead of leaving them unanswered.
    std::optional<Listener> listener;
    if (config.thread_pool_size != 0) {
        listener.emplace(*this, runtime->io, acceptor, _state->tls ? &_state->tls->context : nullptr,
                         runtime->handlers, runtime->connections);
        listener->accept();
    }
    if (onListening) onListening();
    if (config.thread_pool_size == 0) return; // bound, but nothing ever runs its connections

    std::vector<std::thread> workers;
    auto& contexts = runtime->io.contexts;
    try {
        for (size_t i = 1; i < contexts.size(); ++i)
            workers.emplace_back([context = contexts[i].get()] { runLoop(*context); });
    } catch (...) {
        runtime->io.stop();
        for (auto& worker : workers)
            worker.join();
        listener.reset();
        _state->runtime.reset();
        throw;
    }
    _state->serving = true;
    lock.unlock();

    runLoop(runtime->io.first());
    for (auto& worker : workers)
        worker.join();
    // What the stop's wait left open closes now, whatever it waits for. Requests waiting for a worker never
    // run; the handlers still running are told, and their replies are never written.
    runtime->connections.closeAll();
    runtime->handlers.stop();

    lock.lock();
    _state->serving = false;
    listener.reset();
    _state->runtime.reset();
}

void Server::stop() {
    std::lock_guard lock(_state->mutex);
    Runtime* runtime = _state->runtime.get();
    if (runtime == nullptr) return;
    if (_state->serving) {
        // Nothing new is accepted, and every connection ends as the server ends any (over TLS with
        // close_notify), each as soon as nothing of it is half-written; for at most close_timeout; then the
        // I/O threads stop and what is left is cut off.
        asio::post(runtime->io.first(), [runtime] {
            error_code ignored;
            runtime->acceptor.close(ignored);
        });
        runtime->connections.beginStop();
        runtime->connections.waitUntilAllClosed(config.close_timeout);
    }
    runtime->io.stop();
    // A running start() cleans up after its threads have ended; otherwise nothing else will.
    if (!_state->serving) _state->runtime.reset();
}

HttpServer::HttpServer() : Server(nullptr) {}

HttpsServer::HttpsServer(const std::string& certificateFile, const std::string& privateKeyFile)
    : Server([&] {
          auto tls = std::make_unique<Tls>();
          SSL_CTX_set_min_proto_version(tls->context.native_handle(), TLS1_2_VERSION);
          SSL_CTX_set_max_proto_version(tls->context.native_handle(), TLS1_2_VERSION);
          // Without a callback OpenSSL would ask the terminal, or read standard input, for the pass phrase
          // of an encrypted key: the start-up would wait on it. An empty phrase makes such a key fail.
          tls->context.set_password_callback(
              [](std::size_t, ssl::context::password_purpose) { return std::string(); });
          try {
              tls->context.use_certificate_chain_file(certificateFile);
              tls->context.use_private_key_file(privateKeyFile, ssl::context::pem);
          } catch (const boost::system::system_error& e) {
              throw std::system_error(static_cast<std::error_code>(e.code()), e.what());
          }
          return tls;
      }()) {}

} // namespace Corvanta::WebServer::Http
