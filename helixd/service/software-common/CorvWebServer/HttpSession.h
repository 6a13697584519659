#pragma once
// One connection of the HTTP layer: reads requests one after another and answers each through the server's
// routes. Included by HttpLayer.cpp alone, the one translation unit that includes Boost.Beast.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "software-common/CorvWebServer/Connections.h"
#include "software-common/CorvWebServer/HandlerPool.h"
#include "software-common/CorvWebServer/HttpLayer.h"
#include "software-common/CorvWebServer/RequestFraming.h"

namespace Corvanta::WebServer::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace detail {

using Body = http::vector_body<uint8_t>;

// Beast reads at most this much at a time into the connection's buffer.
constexpr size_t kReadSize = 64 * 1024;

// The interim reply to a request head that waits for it before sending its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// True when the head asks for a 100 (Continue) before its body: "Expect: 100-continue" in HTTP/1.1.
inline bool expectsContinue(const Request& request) {
    if (request.version < 11) return false;
    return std::any_of(request.headers.begin(), request.headers.end(), [](const auto& field) {
        return beast::iequals(field.first, "Expect") && beast::iequals(field.second, "100-continue");
    });
}

// While its request is with a handler, a connection whose peer has sent more bytes (a pipelined request, a
// TLS record) learns nothing new from readiness; it looks at its state this often instead.
constexpr auto kPeerPollInterval = std::chrono::milliseconds(200);
// A read cancelled while its bytes were on their way is cancelled again this soon.
constexpr auto kCancelAgain = std::chrono::milliseconds(10);

// True once the peer has closed its connection (or its sending side: it will read no reply either way),
// or the connection has failed. On Linux the connection's state tells it even behind unread bytes.
inline bool peerHasLeft(tcp::socket& socket) {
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
inline void toLibraryResponse(Response&& reply, http::response<Body>& out) {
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
inline Response refusalFor(const Server& server, ServerError why) {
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

inline void report(const Server& server, const Request& request, error_code ec) {
    if (!server.on_error) return;
    try {
        server.on_error(request, ec);
    } catch (...) {
    }
}

// One connection: reads requests one after another, answers each through the server's routes. Everything
// it does runs on the one thread of its I/O context.
template <bool WithTls>
class Session final : public Connection, public std::enable_shared_from_this<Session<WithTls>> {
    using Stream = std::conditional_t<WithTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
    using Clock = std::chrono::steady_clock;

public:
    Session(tcp::socket&& socket, Server& server, HandlerPool& handlers,
            Connections& connections) requires(!WithTls)
        : _server(server), _handlers(handlers), _connections(connections), _stream(std::move(socket)) {}
    Session(tcp::socket&& socket, Server& server, HandlerPool& handlers, Connections& connections,
            ssl::context& context) requires(WithTls)
        : _server(server), _handlers(handlers), _connections(connections),
          _stream(std::move(socket), context) {}
    ~Session() { _connections.remove(this); }

    void run() {
        // Listed only now that its owner exists: a stop that finds it in the list takes a share of it,
        // which it could not while make_shared was still making the session.
        _connections.add(this);
        asio::dispatch(_executor, [self = this->shared_from_this()] { self->begin(); });
    }

    void endForStop() override {
        // Called under the registry's lock, so the session still exists; one that is being destroyed has
        // nothing left to end.
        if (auto self = this->weak_from_this().lock())
            asio::post(_executor, [self = std::move(self)] { self->stopping(); });
    }

    void closeNow() override {
        _closed = true;
        closeSocket();
    }

private:
    // The request's handler on a worker thread; its reply goes back to the connection's I/O thread.
    class Job final : public HandlerJob {
    public:
        Job(std::shared_ptr<Session> session, const Handler& handler)
            : _session(std::move(session)), _handler(handler), _executor(_session->_executor) {}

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
    const typename beast::tcp_stream::executor_type _executor = beast::get_lowest_layer(_stream).get_executor();
    // Bounded: the parser limits the head and the body, but not a chunk header line or the trailer, which
    // would otherwise collect here for as long as a peer sends them.
    beast::flat_buffer _buffer{_server.config.max_header_size + kReadSize};
    // How much of the buffer has been searched for the end of the head, less the bytes of a split "\r\n\r\n".
    size_t _headScanned = 0;
    // Before the parser, which holds it by reference.
    std::function<void(std::uint64_t, beast::string_view, error_code&)> _onChunkHeader =
        [](std::uint64_t, beast::string_view extensions, error_code& ec) {
            if (const auto fault = chunkExtensionFault({extensions.data(), extensions.size()}))
                ec = make_error_code(*fault);
        };
    std::optional<http::request_parser<Body>> _parser;
    Request _request;
    http::response<Body> _response;
    bool _keepAlive = false;
    bool _pipelined = false; // a request has come before the one ahead of it was answered
    std::array<char, 16 * 1024> _lingerBuffer{};
    size_t _lingered = 0;
    Clock::time_point _lingerEnd{};

    // Where the connection stands.
    bool _handshaken = false; // the TLS handshake is done: the connection can end with close_notify
    bool _reading = false;    // a read of the request waits; _readTimer bounds it
    bool _writing = false;    // a reply is being written
    bool _ending = false;     // the server ends the connection: its goodbye, then the linger
    bool _lingering = false;  // all is sent: what the peer still sends is read and dropped
    bool _timedOut = false;   // the read's time ran out: the read ends cancelled, then the connection
    bool _stopping = false;   // the server stops: the connection ends once nothing is half-written
    bool _closed = false;

    // Reads are bounded by this timer rather than the stream's own, which would close the socket on the
    // spot: the connection says goodbye first. A completion of an earlier read's timer finds another
    // generation.
    asio::steady_timer _readTimer{_executor};
    unsigned _readGeneration = 0;
    Clock::time_point _contentDeadline{};

    // While the request is with a worker: its job, and the watch for the peer leaving meanwhile. A watch
    // completion that finds another generation has nothing left to do.
    std::weak_ptr<HandlerJob> _job;
    unsigned _watch = 0;
    size_t _watchedBytes = 0;
    asio::steady_timer _peerPoll{_executor};

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(_stream); }

    void begin() {
        if (_connections.stopping()) return close();
        // The request time-out covers the TLS handshake and the first request head together.
        const auto deadline = Clock::now() + _server.config.timeout_request;
        if constexpr (WithTls) {
            // A handshake that runs out of time cannot say goodbye: the stream closes the socket.
            lowest().expires_at(deadline);
            _stream.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this(), deadline](error_code ec) {
                                        self->lowest().expires_never();
                                        if (self->_closed) return;
                                        if (ec) return self->fail(ec);
                                        self->_handshaken = true;
                                        if (self->_stopping) return self->finish();
                                        self->readHead(deadline);
                                    });
        } else {
            readHead(deadline);
        }
    }

    // The head is searched for its end here, then given whole to the parser: whether the head is plain
    // about where the request ends is judged on the bytes as they came (the parser joins folded lines).
    void readHead(Clock::time_point deadline) {
        _pipelined = _pipelined || _buffer.size() > 0;
        _request = Request{};
        _parser.emplace();
        _parser->header_limit(static_cast<std::uint32_t>(_server.config.max_header_size));
        _parser->body_limit(_server.config.max_body_size);
        _parser->on_chunk_header(_onChunkHeader);
        _headScanned = 0;
        armRead(deadline);
        continueHead();
    }

    void continueHead() {
        const size_t limit = _server.config.max_header_size;
        const auto bytes = _buffer.data();
        const std::string_view seen(static_cast<const char*>(bytes.data()), std::min(bytes.size(), limit));
        const size_t end = seen.find("\r\n\r\n", _headScanned);
        if (end != std::string_view::npos) return onHead(end + 4);
        if (bytes.size() >= limit) return reject(http::status::payload_too_large, http::error::header_limit);
        _headScanned = seen.size() < 3 ? 0 : seen.size() - 3;
        if (_timedOut || _stopping) return interrupted();
        _reading = true;
        _stream.async_read_some(_buffer.prepare(kReadSize),
                                [self = this->shared_from_this()](error_code ec, size_t n) {
                                    self->_reading = false;
                                    self->_buffer.commit(n);
                                    self->onHeadBytes(ec);
                                });
    }

    void onHeadBytes(error_code ec) {
        if (_closed) return;
        // A read that had ended before the stop could cancel it: what it brought is not started.
        if (_stopping) return interrupted();
        if (!ec) return continueHead();
        if (ec == asio::error::operation_aborted && _timedOut) return interrupted();
        if (ec != asio::error::eof) return fail(ec);
        // Over TLS the peer has said goodbye: it gets the server's in turn.
        report(_buffer.size() == 0 ? error_code(http::error::end_of_stream) : http::error::partial_message);
        finish();
    }

    void onHead(size_t headSize) {
        const std::string_view head(static_cast<const char*>(_buffer.data().data()), headSize);
        error_code ec;
        const size_t used = _parser->put(asio::buffer(head.data(), head.size()), ec);
        if (_parser->is_header_done()) takeHead();
        // The whole head was there: a parser that wants more has met something it cannot take.
        if (!ec && (!_parser->is_header_done() || used != headSize)) ec = http::error::need_more;
        if (ec) return isSizeLimit(ec) ? reject(http::status::payload_too_large, ec) : unparsable(ec);
        if (const auto fault = framingFault(head, _request)) return unparsable(make_error_code(*fault));
        _buffer.consume(used);
        // Route patterns are matched by std::regex, which recurses once per byte: a long path would
        // overflow the stack.
        if (_request.path.size() > _server.config.max_path_size)
            return reject(http::status::uri_too_long, asio::error::message_size);
        _contentDeadline = Clock::now() + _server.config.timeout_content;
        if (_parser->is_done()) return onBody({});
        // A client that waits for the go-ahead before it sends its body gets it, unless part of the body is
        // already here (it did not wait). A head that decides a final status has had it above.
        if (_buffer.size() == 0 && expectsContinue(_request)) return sendContinue();
        readBody();
    }

    void sendContinue() {
        lowest().expires_at(_contentDeadline);
        _writing = true;
        asio::async_write(_stream, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = this->shared_from_this()](error_code ec, size_t) {
                              self->_writing = false;
                              self->lowest().expires_never();
                              if (self->_closed) return;
                              if (ec) return self->fail(ec);
                              if (self->_stopping) return self->finish();
                              self->readBody();
                          });
    }

    void readBody() {
        armRead(_contentDeadline);
        _reading = true;
        http::async_read(_stream, _buffer, *_parser, [self = this->shared_from_this()](error_code ec, size_t) {
            self->_reading = false;
            self->onBody(ec);
        });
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

    void onBody(error_code ec) {
        if (_closed) return;
        if (_stopping) return interrupted();
        if (ec) {
            if (ec == asio::error::operation_aborted && _timedOut) return interrupted();
            if (isSizeLimit(ec)) return reject(http::status::payload_too_large, ec);
            // A body that does not parse, or ends early.
            if (ec.category() == error_code(http::error::bad_chunk).category() ||
                ec.category() == framingErrorCategory())
                return unparsable(ec);
            return fail(ec);
        }
        endRead();
        _request.body = std::move(_parser->get().body());
        answer();
    }

    // The read's time starts now and ends at deadline.
    void armRead(Clock::time_point deadline) {
        _timedOut = false;
        _readTimer.expires_at(deadline);
        _readTimer.async_wait([self = this->shared_from_this(), generation = ++_readGeneration](error_code ec) {
            if (ec || generation != self->_readGeneration || self->_closed) return;
            self->_timedOut = true;
            // The read ends cancelled; either way the connection ends before it reads on.
            if (self->_reading) self->cancelReadUntilItEnds();
        });
    }

    // Cancels the read of the request. A read whose bytes came just before the cancel goes on for more
    // (the socket had no read to cancel then): it is cancelled again, a moment later, until it has ended.
    void cancelReadUntilItEnds() {
        error_code ignored;
        lowest().socket().cancel(ignored);
        _readTimer.expires_after(kCancelAgain);
        _readTimer.async_wait([self = this->shared_from_this(), generation = ++_readGeneration](error_code ec) {
            if (ec || generation != self->_readGeneration || self->_closed || !self->_reading) return;
            self->cancelReadUntilItEnds();
        });
    }

    void endRead() {
        ++_readGeneration;
        _readTimer.cancel();
    }

    // A read cut short by its time-out or by the stop: the connection ends.
    void interrupted() {
        if (_timedOut && !_stopping) report(beast::error::timeout);
        finish();
    }

    // A request that cannot be parsed, or whose end is unclear: no reply, and nothing after it is read.
    void unparsable(error_code ec) {
        report(ec);
        finish();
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
        if (handler == nullptr) return finish(); // no route: no reply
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
            return finish();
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
        // At a stop the connection has ended meanwhile, or is ending.
        if (_closed || _stopping) return;
        endWatch();
        error_code ignored;
        lowest().socket().cancel(ignored); // the wait for the peer
        respond(std::move(handled));
    }

    void respond(std::optional<Response> handled) {
        if (_stopping) return finish();
        try {
            if (!handled) throw std::runtime_error("the handler failed");
            if (handled->status < 100 || handled->status > 999) {
                report(asio::error::invalid_argument);
                return finish();
            }
            toLibraryResponse(std::move(*handled), _response);
            // The connection ends after this reply: the peer must not send it another request.
            if (!_keepAlive) _response.set(http::field::connection, "close");
        } catch (...) {
            // Nothing sensible can be written; leaving the connection open would only make the peer wait.
            report(asio::error::operation_aborted);
            return finish();
        }
        // The content time-out covers the body, the handler and the reply.
        if (Clock::now() >= _contentDeadline) {
            report(beast::error::timeout);
            return finish();
        }
        lowest().expires_at(_contentDeadline);
        _writing = true;
        http::async_write(_stream, _response,
                          [self = this->shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
    }

    void onWritten(error_code ec) {
        _writing = false;
        lowest().expires_never();
        if (_closed) return;
        if (ec) return fail(ec);
        if (!_keepAlive || _stopping) return finish();
        readHead(Clock::now() + _server.config.timeout_request);
    }

    // Answers a request that is refused unread (413, 414) and closes the connection.
    void reject(http::status status, error_code ec) {
        endRead();
        report(ec);
        _response = {};
        _response.version(11);
        _response.result(status);
        _response.set(http::field::connection, "close");
        _response.set(http::field::content_length, "0");
        lowest().expires_after(_server.config.timeout_request);
        _writing = true;
        http::async_write(_stream, _response, [self = this->shared_from_this()](error_code ec, size_t) {
            self->_writing = false;
            self->lowest().expires_never();
            if (self->_closed) return;
            if (ec) return self->close();
            self->finish();
        });
    }

    // The server ends the connection. Over TLS it says so first with close_notify, so the peer can tell the
    // end from a cut; it does not wait for the peer's, and a peer that does not read has close_timeout to
    // take it. Then it lingers.
    void finish() {
        if (_closed || _ending) return;
        endRead();
        if constexpr (WithTls) {
            if (_handshaken && !_writing) {
                _ending = true;
                // As if the peer's close_notify had come: the shutdown ends once this side's is sent.
                SSL* tls = _stream.native_handle();
                SSL_set_shutdown(tls, SSL_get_shutdown(tls) | SSL_RECEIVED_SHUTDOWN);
                lowest().expires_after(_server.config.close_timeout);
                _stream.async_shutdown([self = this->shared_from_this()](error_code) {
                    self->lowest().expires_never();
                    if (self->_closed) return;
                    self->linger();
                });
                return;
            }
        }
        linger();
    }

    // All is sent: the sending side ends, and what the peer still sends (requests it pipelined, a body) is
    // read and dropped until the peer closes, so that the close does not reset the connection and destroy
    // replies the peer has not read yet. Bounded in time, between reads and in bytes. A peer that has sent
    // nothing more, and has not pipelined, is closed on at once: the usual end, which costs nothing then.
    void linger() {
        if (_stopping || !peerMaySend()) return close();
        _ending = true;
        _lingering = true;
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        _lingerEnd = Clock::now() + _server.config.linger_timeout;
        lingerRead();
    }

    // Bytes of the peer wait unread (read into the buffer or not), the request's body is not all read, or
    // the peer pipelines its requests.
    bool peerMaySend() {
        if (_pipelined || _buffer.size() > 0) return true;
        if (_parser && _parser->is_header_done() && !_parser->is_done()) return true;
        error_code ec;
        return lowest().socket().available(ec) > 0;
    }

    void lingerRead() {
        const auto now = Clock::now();
        if (now >= _lingerEnd || _lingered >= _server.config.linger_max_bytes) return close();
        // The stream closes the socket when the time is up; the read then ends with an error.
        lowest().expires_at(std::min(_lingerEnd, now + _server.config.linger_read_timeout));
        lowest().async_read_some(asio::buffer(_lingerBuffer),
                                 [self = this->shared_from_this()](error_code ec, size_t n) {
                                     self->_lingered += n;
                                     if (self->_closed) return;
                                     if (ec) return self->close();
                                     self->lingerRead();
                                 });
    }

    // The server stops: the connection ends as the server ends any, as soon as nothing is half-written.
    void stopping() {
        if (_closed || _stopping) return;
        _stopping = true;
        if constexpr (WithTls) {
            if (!_handshaken) return close();
        }
        if (_lingering) return close(); // the replies and the goodbye are out
        if (_ending || _writing) return; // it ends once that is done
        error_code ignored;
        if (_reading) return cancelReadUntilItEnds(); // the read ends cancelled, then the connection
        // Waiting for a handler, whose reply is never written.
        endWatch();
        lowest().socket().cancel(ignored);
        finish();
    }

    void fail(error_code ec) {
        if (_closed) return;
        report(ec);
        close();
    }

    void report(error_code ec) { Http::detail::report(_server, _request, ec); }
    void report(ServerError error) { report(make_error_code(error)); }

    void close() {
        if (_closed) return;
        _closed = true;
        endRead();
        _peerPoll.cancel();
        closeSocket();
        _connections.closed(this);
    }

    void closeSocket() {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }
};

} // namespace detail
} // namespace Corvanta::WebServer::Http
