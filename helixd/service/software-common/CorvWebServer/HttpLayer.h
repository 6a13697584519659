#pragma once
// The HTTP layer under the web server framework: route table, dispatch, connections and server threads.
// Parsing, serialisation and TLS come from Boost.Beast, whose headers stay inside HttpLayer.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "software-common/CorvWebServer/HttpTypes.h"

namespace Corvanta::WebServer::Http {

// Header pairs in wire order, duplicates kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;    // as received, query included
    std::string path;      // target up to the first "?"
    unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::vector<uint8_t> body;
};

struct Response {
    int32_t status = 200;
    Headers headers;
    std::vector<uint8_t> body;
};

// A handler answers with a Response; an exception means no reply, and the connection is closed.
using Handler = std::function<Response(const Request&)>;
// A route's handler and where it runs.
struct Endpoint {
    Handler handler;
    HandlerDispatch dispatch = HandlerDispatch::onWorker;
};
// Called on a failed read or write, a time-out, a peer that closes, a failed TLS handshake, an unparsable
// or oversized request (413, 414), a request whose end is unclear (FramingFault, RequestFraming.h), (with
// operation_aborted) a handler that throws, and with the codes of ServerError below. The request may be
// empty. Called on any thread, and from several at once.
using ErrorHandler = std::function<void(const Request&, const boost::system::error_code&)>;

// What the server itself reports through the error callback: requests it refuses without running their
// handler (each gets a 503 reply at once), and requests whose client went away before the reply.
enum class ServerError {
    queueFull = 1,      // every worker is busy and the queue of waiting requests is full
    noWorker,           // no worker exists and none can be made (out of threads or memory)
    tooManyConnections, // the connection was refused: the server has max_connections open
    outOfDescriptors,   // the connection was refused: the process has no file descriptor left
    clientLeft,         // the client closed its connection while its request waited or ran
    stillRunningAtStop, // a handler had not returned by the stop's deadline
};
const boost::system::error_category& serverErrorCategory();
boost::system::error_code make_error_code(ServerError error);
// True for the codes that come with a refusal (a 503 reply or a refused connection).
bool isRefusal(const boost::system::error_code& code);

// True when the code comes from the TLS layer.
bool isTlsError(const boost::system::error_code& code);
// The peer closed its connection between requests: the normal end of a connection, not a fault.
bool isNormalClose(const boost::system::error_code& code);

struct Config {
    std::string address; // empty: IPv6 any-address, else IPv4 any-address
    uint16_t port = 0;
    size_t thread_pool_size = 1; // I/O threads; a connection stays on one. 0 binds but never answers
    std::chrono::seconds timeout_request{5};   // TLS handshake and request head
    std::chrono::seconds timeout_content{300}; // body, handler and reply
    size_t max_header_size = 64 * 1024;        // request line and headers, a chunk header, the trailer
    size_t max_body_size = 1024 * 1024;        // bigger requests get 413
    size_t max_path_size = 4096;               // longer paths get 414
    bool reuse_address = true;
    // Open connections; more are refused at once (the ones a descriptor shortage refuses are not counted).
    size_t max_connections = 2048;
    // Handlers that run on workers: at most this many at once; then at most max_queued_handlers wait,
    // and a request beyond that is refused at once. A worker idle for handler_idle_exit ends, so the
    // ceiling costs nothing on a quiet server; it is high enough that many slow resources, each holding a
    // few workers, leave workers for everything else.
    size_t max_handler_threads = 128;
    size_t max_queued_handlers = 1024;
    std::chrono::milliseconds handler_idle_exit{5000};
    // A stop drops waiting requests and ends every connection; handlers still running after this are
    // reported (and waited for).
    std::chrono::milliseconds handler_stop_deadline{2000};
    // A connection the server ends has this long to take its goodbye: over TLS the close_notify (the
    // peer's is not waited for), and at a stop also the reply it is writing. Then it is cut off.
    std::chrono::milliseconds close_timeout{1000};
    // A connection the server ends while its peer may still be sending (bytes of it unread, a body not all
    // read, pipelined requests) stops sending after its last reply (and goodbye), then reads and drops what
    // the peer still sends until the peer closes: closing on unread bytes would reset the connection and
    // destroy replies the peer has not read yet. For at most linger_timeout in all, linger_read_timeout
    // between reads and linger_max_bytes. It still counts against max_connections; a stop cuts it at once.
    std::chrono::milliseconds linger_timeout{30000};
    std::chrono::milliseconds linger_read_timeout{5000};
    size_t linger_max_bytes = 4 * 1024 * 1024;
};

// Routes keyed by pattern text (tried in its byte order), then by method (compared exactly).
class RouteTable {
public:
    struct Route {
        std::regex regex;
        std::map<std::string, Endpoint> methods;
    };

    // Compiles the pattern (ECMAScript; throws std::regex_error); the same pattern and method replaces.
    void add(const std::string& pattern, const std::string& method, Handler handler,
             HandlerDispatch dispatch = HandlerDispatch::onWorker);
    // Removes the method; the pattern's entry stays, without methods. Throws std::out_of_range for an
    // unknown pattern.
    void remove(const std::string& pattern, const std::string& method);
    // The first route, in pattern order, with a handler for method whose pattern matches the whole path.
    const Endpoint* find(const std::string& method, const std::string& path) const;
    const std::map<std::string, Route>& routes() const { return _routes; }

private:
    std::map<std::string, Route> _routes;
};

// One HTTP(S) server. Routes and settings may change only while it is not started.
class Server {
public:
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Config config;
    RouteTable resource;
    std::map<std::string, Handler> default_resource; // by method, for requests no route matches; on a worker
    ErrorHandler on_error;
    // The reply (status 503) to a request or connection refused for the reason given; called on the I/O
    // threads and must not block. Empty: a bare 503.
    std::function<Response(ServerError)> refusal_reply;

    // Makes fresh I/O contexts, one per thread; called before each start() on the controlling thread.
    void prepare();
    // Binds, listens and serves on this thread and thread_pool_size - 1 more until stop(). Throws when the
    // address cannot be used. Returns at once after a stop() since the last prepare(). onListening runs on
    // this thread once the socket listens, before anything is served.
    void start(const std::function<void()>& onListening = {});
    // Closes the listener and ends every connection (within config.close_timeout, then cuts off the rest);
    // start() returns once its threads are done. Any state.
    void stop();

protected:
    struct Tls;
    explicit Server(std::unique_ptr<Tls> tls);

private:
    struct Runtime;
    struct State;
    std::unique_ptr<State> _state;
};

class HttpServer : public Server {
public:
    HttpServer();
};

class HttpsServer : public Server {
public:
    // TLS 1.2 only, with the PEM certificate chain and private key; peers are not asked for certificates.
    // Throws std::system_error when either file cannot be loaded; a key protected by a pass phrase cannot.
    HttpsServer(const std::string& certificateFile, const std::string& privateKeyFile);
};

} // namespace Corvanta::WebServer::Http

template <>
struct boost::system::is_error_code_enum<Corvanta::WebServer::Http::ServerError> : std::true_type {};
