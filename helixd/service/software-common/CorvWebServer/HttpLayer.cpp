// The only translation unit that includes Boost.Beast: connections, TLS and the server threads.
#include "software-common/CorvWebServer/HttpLayer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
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

#include "software-common/CorvWebServer/HandlerPool.h"

namespace Corvanta::WebServer::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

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

using Body = http::vector_body<uint8_t>;

// After a refusal the peer may still be sending; reading (and dropping) up to this much lets it see the reply
// instead of a connection reset.
constexpr size_t kMaxDrainBytes = 4 * 1024 * 1024;

// Beast reads at most this much at a time into the connection's buffer.
constexpr size_t kReadSize = 64 * 1024;

// While its request is with a handler, a connection whose peer has sent more bytes (a pipelined request, a
// TLS record) learns nothing new from readiness; it looks at its state this often instead.
constexpr auto kPeerPollInterval = std::chrono::milliseconds(200);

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

// True once the peer has closed its connection (or its sending side: it will read no reply either way),
// or the connection has failed. On Linux the connection's state tells it even behind unread bytes.
bool peerHasLeft(tcp::socket& socket) {
    const int fd = socket.native_handle();
#ifdef __linux__
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
#else
    // Elsewhere only when no byte waits in front of the end.
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

// The library's reply for a handler's; throws when it cannot be made.
void toLibraryResponse(Response&& reply, http::response<Body>& out) {
    out = {};
    out.version(11);
    out.result(static_cast<unsigned>(reply.status));
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        hasLength = hasLength || beast::iequals(name, "Content-Length");
        out.insert(name, value);
    }
    if (!hasLength) out.set(http::field::content_length, std::to_string(reply.body.size()));
    out.body() = std::move(reply.body);
}

// The server's reply to a refused request; a bare 503 when it has none or cannot make it.
Response refusalFor(const Server& server, ServerError why) {
    if (server.refusal_reply) {
        try {
            return server.refusal_reply(why);
        } catch (...) {
        }
    }
    Response reply;
    reply.status = 503;
    return reply;
}

void report(const Server& server, const Request& request, error_code ec) {
    if (!server.on_error) return;
    try {
        server.on_error(request, ec);
    } catch (...) {
    }
}

// A connection as a stop sees it.
class Connection {
public:
    // Closes the socket; on the stopping thread, once no I/O thread runs.
    virtual void closeNow() = 0;

protected:
    ~Connection() = default;
};

// The open connections of one run of a server: counted against max_connections, and all closed at once by a
// stop, whether they wait for a request, for a handler or for nothing.
class Connections {
public:
    size_t count() const { return _count.load(); }
    void add(Connection* connection) {
        std::lock_guard lock(_mutex);
        _open.insert(connection);
        ++_count;
    }
    void remove(Connection* connection) {
        std::lock_guard lock(_mutex);
        _count -= _open.erase(connection);
    }
    void closeAll() {
        std::lock_guard lock(_mutex);
        for (Connection* connection : _open)
            connection->closeNow();
    }

private:
    std::mutex _mutex;
    std::unordered_set<Connection*> _open;
    std::atomic<size_t> _count{0};
};

// One connection: reads requests one after another, answers each through the server's routes.
template <bool WithTls>
class Session final : public Connection, public std::enable_shared_from_this<Session<WithTls>> {
    using Stream = std::conditional_t<WithTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    Session(tcp::socket&& socket, Server& server, HandlerPool& handlers,
            Connections& connections) requires(!WithTls)
        : _server(server), _handlers(handlers), _connections(connections), _stream(std::move(socket)) {
        _connections.add(this);
    }
    Session(tcp::socket&& socket, Server& server, HandlerPool& handlers, Connections& connections,
            ssl::context& context) requires(WithTls)
        : _server(server), _handlers(handlers), _connections(connections),
          _stream(std::move(socket), context) {
        _connections.add(this);
    }
    ~Session() { _connections.remove(this); }

    void run() {
        asio::dispatch(_stream.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

    void closeNow() override { close(); }

private:
    // The request's handler on a worker thread; its reply goes back to the connection's I/O thread.
    class Job final : public HandlerJob {
    public:
        Job(std::shared_ptr<Session> session, const Handler& handler)
            : _session(std::move(session)), _handler(handler), _executor(_session->_stream.get_executor()) {}

    private:
        void run() override {
            auto reply = call(_handler, _session->_request);
            if (abandoned()) return; // nobody reads it
            asio::post(_executor, [session = _session, reply = std::move(reply)]() mutable {
                session->onHandled(std::move(reply));
            });
        }
        void late() override { _session->report(ServerError::stillRunningAtStop); }

        const std::shared_ptr<Session> _session;
        const Handler& _handler;
        const typename beast::tcp_stream::executor_type _executor;
    };

    Server& _server;
    HandlerPool& _handlers;
    Connections& _connections;
    Stream _stream;
    // Bounded: the parser limits the head and the body, but not a chunk header line or the trailer, which
    // would otherwise collect here for as long as a peer sends them.
    beast::flat_buffer _buffer{_server.config.max_header_size + kReadSize};
    std::optional<http::request_parser<Body>> _parser;
    Request _request;
    http::response<Body> _response;
    bool _keepAlive = false;
    std::array<char, 16 * 1024> _drainBuffer{};
    size_t _drained = 0;
    bool _closed = false;
    // While the request is with a worker: its job, and the watch for the peer leaving meanwhile. A watch
    // completion that finds another generation has nothing left to do.
    std::weak_ptr<HandlerJob> _job;
    unsigned _watch = 0;
    size_t _watchedBytes = 0;
    asio::steady_timer _peerPoll{_stream.get_executor()};

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(_stream); }

    void begin() {
        // The request time-out covers the TLS handshake and the first request head together.
        lowest().expires_after(_server.config.timeout_request);
        if constexpr (WithTls) {
            _stream.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        if (ec) return self->fail(ec);
                                        self->readHead(false);
                                    });
        } else {
            readHead(false);
        }
    }

    void readHead(bool restartTimer) {
        _request = Request{};
        _parser.emplace();
        _parser->header_limit(static_cast<std::uint32_t>(_server.config.max_header_size));
        _parser->body_limit(_server.config.max_body_size);
        if (restartTimer) lowest().expires_after(_server.config.timeout_request);
        http::async_read_header(
            _stream, _buffer, *_parser,
            [self = this->shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
    }

    void takeHead() {
        const auto& message = _parser->get();
        _request.method = std::string(message.method_string());
        _request.target = std::string(message.target());
        _request.path = _request.target.substr(0, _request.target.find('?'));
        _request.version = message.version();
        for (const auto& field : message) {
            _request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        _keepAlive = message.keep_alive();
    }

    static bool isSizeLimit(const error_code& ec) {
        return ec == http::error::header_limit || ec == http::error::body_limit ||
               ec == http::error::buffer_overflow;
    }

    void onHead(error_code ec) {
        if (_parser->is_header_done()) takeHead();
        if (ec) return isSizeLimit(ec) ? reject(http::status::payload_too_large, ec) : fail(ec);
        // Route patterns are matched by std::regex, which recurses once per byte: a long path would
        // overflow the stack.
        if (_request.path.size() > _server.config.max_path_size)
            return reject(http::status::uri_too_long, asio::error::message_size);
        lowest().expires_after(_server.config.timeout_content);
        if (_parser->is_done()) return onBody({});
        http::async_read(_stream, _buffer, *_parser,
                         [self = this->shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
    }

    void onBody(error_code ec) {
        if (ec) return isSizeLimit(ec) ? reject(http::status::payload_too_large, ec) : fail(ec);
        _request.body = std::move(_parser->get().body());
        answer();
    }

    void answer() {
        const Handler* handler = nullptr;
        auto dispatch = HandlerDispatch::onWorker;
        if (const Endpoint* endpoint = _server.resource.find(_request.method, _request.path)) {
            handler = &endpoint->handler;
            dispatch = endpoint->dispatch;
        } else {
            const auto fallback = _server.default_resource.find(_request.method);
            if (fallback != _server.default_resource.end()) handler = &fallback->second;
        }
        if (handler == nullptr) return close(); // no route: no reply
        if (dispatch == HandlerDispatch::inPlace) return respond(call(*handler, _request));

        // A peer that has already gone gets nothing run for it.
        if (peerHasLeft(lowest().socket())) return peerLeft();
        // Meanwhile the connection reads nothing: the worker has the request to itself, and requests on one
        // connection are answered in order. It only watches for its peer leaving.
        std::shared_ptr<Job> job;
        auto admission = HandlerPool::Admission::noWorker;
        try {
            job = std::make_shared<Job>(this->shared_from_this(), *handler);
            admission = _handlers.submit(job);
        } catch (...) {
        }
        switch (admission) {
        case HandlerPool::Admission::accepted:
            _job = job;
            return watchPeer();
        case HandlerPool::Admission::queueFull:
            return refuse(ServerError::queueFull);
        case HandlerPool::Admission::noWorker:
            return refuse(ServerError::noWorker);
        case HandlerPool::Admission::stopped:
            return close();
        }
    }

    // The handler's reply; none when it throws.
    static std::optional<Response> call(const Handler& handler, const Request& request) {
        try {
            return handler(request);
        } catch (...) {
            return std::nullopt;
        }
    }

    // Answers at once, without running the handler.
    void refuse(ServerError why) {
        report(why);
        respond(refusalFor(_server, why));
    }

    void watchPeer() {
        error_code ignored;
        _watchedBytes = lowest().socket().available(ignored);
        awaitPeer();
    }

    void awaitPeer() {
        lowest().socket().async_wait(tcp::socket::wait_read,
                                     [self = this->shared_from_this(), watch = _watch](error_code ec) {
                                         if (watch != self->_watch || ec == asio::error::operation_aborted)
                                             return;
                                         if (ec) return self->peerLeft();
                                         self->checkPeer();
                                     });
    }

    void checkPeer() {
        if (peerHasLeft(lowest().socket())) return peerLeft();
        error_code ec;
        const size_t bytes = lowest().socket().available(ec);
        if (ec) return peerLeft();
        if (bytes != _watchedBytes) {
            // More bytes from a peer that is still there: wait for the next change.
            _watchedBytes = bytes;
            return awaitPeer();
        }
        // Woken with nothing new to see: look again in a while instead of spinning.
        _peerPoll.expires_after(kPeerPollInterval);
        _peerPoll.async_wait([self = this->shared_from_this(), watch = _watch](error_code ec) {
            if (!ec && watch == self->_watch) self->checkPeer();
        });
    }

    // The peer has gone: a waiting request never runs, a running one's reply goes nowhere, and the socket
    // is closed now instead of lingering until the handler returns.
    void peerLeft() {
        if (auto job = _job.lock()) _handlers.withdraw(job);
        endWatch();
        report(ServerError::clientLeft);
        close();
    }

    void endWatch() {
        ++_watch;
        _job.reset();
        _peerPoll.cancel();
    }

    void onHandled(std::optional<Response> handled) {
        if (_closed) return;
        endWatch();
        error_code ignored;
        lowest().socket().cancel(ignored); // the wait for the peer
        respond(std::move(handled));
    }

    void respond(std::optional<Response> handled) {
        try {
            if (!handled) throw std::runtime_error("the handler failed");
            if (handled->status < 100 || handled->status > 999) {
                report(asio::error::invalid_argument);
                return close();
            }
            toLibraryResponse(std::move(*handled), _response);
        } catch (...) {
            // Nothing sensible can be written; leaving the connection open would only make the peer wait.
            report(asio::error::operation_aborted);
            return close();
        }
        http::async_write(_stream, _response,
                          [self = this->shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
    }

    void onWritten(error_code ec) {
        if (ec) return fail(ec);
        if (!_keepAlive) return close();
        readHead(true);
    }

    // Answers a request that is refused unread (413, 414) and closes the connection.
    void reject(http::status status, error_code ec) {
        report(ec);
        _response = {};
        _response.version(11);
        _response.result(status);
        _response.set(http::field::connection, "close");
        _response.set(http::field::content_length, "0");
        lowest().expires_after(_server.config.timeout_request);
        http::async_write(_stream, _response, [self = this->shared_from_this()](error_code ec, size_t) {
            if (ec) return self->close();
            error_code ignored;
            self->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->drain();
        });
    }

    void drain() {
        lowest().async_read_some(asio::buffer(_drainBuffer),
                                 [self = this->shared_from_this()](error_code ec, size_t n) {
                                     self->_drained += n;
                                     if (ec || self->_drained > kMaxDrainBytes) return self->close();
                                     self->drain();
                                 });
    }

    void fail(error_code ec) {
        report(ec);
        close();
    }

    void report(error_code ec) { Http::report(_server, _request, ec); }
    void report(ServerError error) { report(make_error_code(error)); }

    void close() {
        _closed = true;
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }
};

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
    // Every connection closes now, whatever it waits for. Requests waiting for a worker never run; the
    // handlers still running are told, and their replies are never written.
    runtime->connections.closeAll();
    runtime->handlers.stop();

    lock.lock();
    _state->serving = false;
    listener.reset();
    _state->runtime.reset();
}

void Server::stop() {
    std::lock_guard lock(_state->mutex);
    if (!_state->runtime) return;
    _state->runtime->io.stop();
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
