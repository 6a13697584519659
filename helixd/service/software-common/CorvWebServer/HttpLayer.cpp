// The only translation unit that includes Boost.Beast: connections, TLS and the server threads.
#include "software-common/CorvWebServer/HttpLayer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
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

using Body = http::vector_body<uint8_t>;

// After a refusal the peer may still be sending; reading (and dropping) up to this much lets it see the reply
// instead of a connection reset.
constexpr size_t kMaxDrainBytes = 4 * 1024 * 1024;

// Beast reads at most this much at a time into the connection's buffer.
constexpr size_t kReadSize = 64 * 1024;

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

// Runs the handlers off the I/O threads: a handler may wait for seconds (an exchange with a device) and must
// hold up only its own request, never the other connections of its I/O thread. A job goes to an idle
// worker, else to a new one, up to kMaxHandlerThreads; beyond that jobs wait their turn.
class HandlerPool {
public:
    static constexpr size_t kMaxHandlerThreads = 64;

    ~HandlerPool() { stop(); }

    // Runs the job on a worker thread; when no thread can be made, on the caller's.
    void run(std::function<void()> job) {
        std::unique_lock lock(_mutex);
        _jobs.push_back(std::move(job));
        if (_jobs.size() > _idle && _threads.size() < kMaxHandlerThreads) {
            try {
                _threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (_threads.empty()) {
                    auto only = std::move(_jobs.back());
                    _jobs.pop_back();
                    lock.unlock();
                    only();
                    return;
                }
            }
        }
        _wake.notify_one();
    }

    // Lets every queued job finish, then joins the workers.
    void stop() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (auto& thread : _threads)
            thread.join();
        _threads.clear();
    }

private:
    void work() {
        std::unique_lock lock(_mutex);
        for (;;) {
            ++_idle;
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            --_idle;
            if (_jobs.empty()) return;
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads; // changed under the mutex until stop()
    size_t _idle = 0;
    bool _stopping = false;
};

// One connection: reads requests one after another, answers each through the server's routes.
template <bool WithTls> class Session : public std::enable_shared_from_this<Session<WithTls>> {
    using Stream = std::conditional_t<WithTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    Session(tcp::socket&& socket, Server& server, HandlerPool& handlers) requires(!WithTls)
        : _server(server), _handlers(handlers), _stream(std::move(socket)) {}
    Session(tcp::socket&& socket, Server& server, HandlerPool& handlers,
            ssl::context& context) requires(WithTls)
        : _server(server), _handlers(handlers), _stream(std::move(socket), context) {}

    void run() {
        asio::dispatch(_stream.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

private:
    Server& _server;
    HandlerPool& _handlers;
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

        // The reply is written on the connection's I/O thread once the handler has returned; meanwhile the
        // connection does nothing else, so the worker has the request to itself.
        _handlers.run([self = this->shared_from_this(), handler] {
            auto reply = call(*handler, self->_request);
            asio::post(self->_stream.get_executor(),
                       [self, reply = std::move(reply)]() mutable { self->respond(std::move(reply)); });
        });
    }

    // The handler's reply; none when it throws.
    static std::optional<Response> call(const Handler& handler, const Request& request) {
        try {
            return handler(request);
        } catch (...) {
            return std::nullopt;
        }
    }

    void respond(std::optional<Response> handled) {
        try {
            if (!handled) throw std::runtime_error("the handler failed");
            Response& reply = *handled;
            if (reply.status < 100 || reply.status > 999) {
                report(asio::error::invalid_argument);
                return close();
            }
            _response = {};
            _response.version(11);
            _response.result(static_cast<unsigned>(reply.status));
            bool hasLength = false;
            for (const auto& [name, value] : reply.headers) {
                hasLength = hasLength || beast::iequals(name, "Content-Length");
                _response.insert(name, value);
            }
            if (!hasLength) _response.set(http::field::content_length, std::to_string(reply.body.size()));
            _response.body() = std::move(reply.body);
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

    void report(error_code ec) {
        if (!_server.on_error) return;
        try {
            _server.on_error(_request, ec);
        } catch (...) {
        }
    }

    void close() {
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

// Accepts connections, handing them to the I/O contexts in turn, until the acceptor is closed.
struct Listener {
    // Spelled out: clang does not yet build aggregates from parentheses, as optional::emplace does.
    Listener(Server& server, IoContexts& io, tcp::acceptor& acceptor, ssl::context* tls,
             HandlerPool& handlers)
        : server(server), io(io), acceptor(acceptor), tls(tls), handlers(handlers) {}

    Server& server;
    IoContexts& io;
    tcp::acceptor& acceptor;
    ssl::context* tls;
    HandlerPool& handlers;
    asio::steady_timer retry{io.first()};

    void accept() {
        acceptor.async_accept(io.next(), [this](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or memory: try again shortly instead of spinning.
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](error_code waitError) {
                    if (!waitError) accept();
                });
                return;
            }
            if (tls != nullptr) {
                std::make_shared<Session<true>>(std::move(socket), server, handlers, *tls)->run();
            } else {
                std::make_shared<Session<false>>(std::move(socket), server, handlers)->run();
            }
            accept();
        });
    }
};

} // namespace

struct Server::Tls {
    ssl::context context{ssl::context::tlsv12_server};
};

struct Server::Runtime {
    explicit Runtime(size_t threads) : io(threads) {}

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
    _state->runtime = std::make_unique<Runtime>(config.thread_pool_size);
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
    if (onListening) onListening();
    if (config.thread_pool_size == 0) return; // bound, but nothing ever runs its connections

    // Goes before the runtime whose I/O context its timer uses.
    std::optional<Listener> listener;
    listener.emplace(*this, runtime->io, acceptor, _state->tls ? &_state->tls->context : nullptr,
                     runtime->handlers);
    listener->accept();
    std::vector<std::thread> workers;
    auto& contexts = runtime->io.contexts;
    try {
        for (size_t i = 1; i < contexts.size(); ++i)
            workers.emplace_back([context = contexts[i].get()] { runLoop(*context); });
    } catch (...) {
        runtime->io.stop();
        for (auto& worker : workers)
            worker.join();
        _state->runtime.reset();
        throw;
    }
    _state->serving = true;
    lock.unlock();

    runLoop(runtime->io.first());
    for (auto& worker : workers)
        worker.join();
    runtime->handlers.stop(); // handlers still running finish; their replies are never written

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
