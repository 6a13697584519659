// The real service on loopback: it starts from its configuration, serves HTTP and HTTPS, stops in order on
// each of its four stop signals with status 0, and writes its log file.

#include "ServiceProcess.h"
#include "TestConnection.h"
#include "text_match/TextMatch.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace servicetest {
namespace {

using WebServerTest::freePort;
using WebServerTest::RawResponse;
using WebServerTest::TestConnection;

std::optional<RawResponse> request(uint16_t port, bool tls, const std::string& method,
                                   const std::string& path, const std::string& body = "",
                                   const WebServerTest::TlsOptions& options = {}) {
    auto connection = TestConnection::open(port, tls, options);
    if (!connection) return std::nullopt;
    std::string text = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    if (!connection->send(text)) return std::nullopt;
    return connection->readResponse();
}

// Position of text in output, or npos.
size_t at(const std::string& output, const std::string& text) {
    return output.find(text);
}

struct StopSignal {
    const char* name;
    int number;
};

void PrintTo(const StopSignal& c, std::ostream* os) {
    *os << c.name;
}

class ServiceStopSignals : public ::testing::TestWithParam<StopSignal> {};

// Every stop signal ends the wait alike: the servers go, then the manager, and the process exits with 0.
TEST_P(ServiceStopSignals, StopInOrderAndExitWithZero) {
    ScratchDirectory scratch;
    const uint16_t port = freePort();
    ServiceProcess service(scratch.path(), {"-d", loopbackConfiguration(port, 0)});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    ASSERT_TRUE(service.signal(GetParam().number));
    EXPECT_EQ(service.waitForExit(), 0) << service.output();

    const auto output = service.output();
    const std::vector<std::string> order{"Starting Helixd Service",         "Starting HelixManager",
                                         "Helixd Web Server Started",       "Shutting down Helixd Service.",
                                         "Waiting to shut down web server", "Shutting down web server",
                                         "Shutting down Helix Manager",     "Shutdown completed, exiting."};
    size_t previous = 0;
    for (const auto& line : order) {
        const auto position = output.find(line, previous);
        ASSERT_NE(position, std::string::npos) << "\"" << line << "\" missing or out of order:\n" << output;
        previous = position;
    }
    // Only the HTTP server existed: one wait.
    EXPECT_EQ(
        output.find("Waiting to shut down web server", at(output, "Waiting to shut down web server") + 1),
        std::string::npos);

    // The default file sink writes from "info" on into the home's log folder.
    const auto log = readFile(service.logFile());
    EXPECT_NE(log.find("Starting Helixd Service"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown completed, exiting."), std::string::npos) << log;
    EXPECT_EQ(log.find("Creating HelixManager Instance"), std::string::npos) << "debug line in the file";
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceStopSignals,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM}, StopSignal{"SIGINT", SIGINT},
                                           StopSignal{"SIGHUP", SIGHUP}, StopSignal{"SIGUSR1", SIGUSR1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop signal that arrives while the service still starts stays pending and ends the wait at once.
TEST(ServiceRun, StopSignalDuringStartupIsKept) {
    ScratchDirectory scratch;
    ServiceProcess service(scratch.path(), {"-d", loopbackConfiguration(0, 0)});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForOutput("Starting Helixd Service"));
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitForExit(), 0) << service.output();
    EXPECT_NE(service.output().find("Shutdown completed, exiting."), std::string::npos);
}

// An unmatched PUT is answered with 404 and the server's registered routes, over HTTP and over HTTPS with
// the certificate the service generated into its configuration folder.
TEST(ServiceRun, HttpAndHttpsWithGeneratedCertificate) {
    ScratchDirectory scratch;
    const uint16_t httpPort = freePort();
    const uint16_t httpsPort = freePort();
    ServiceProcess service(scratch.path(), {"-d", loopbackConfiguration(httpPort, httpsPort)});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();

    const auto certificate = service.configDirectory() / "defaultCert.crt";
    ASSERT_TRUE(std::filesystem::exists(certificate));
    ASSERT_TRUE(std::filesystem::exists(service.configDirectory() / "defaultCert.key"));
    EXPECT_EQ(std::filesystem::status(service.configDirectory() / "defaultCert.key").permissions() &
                  std::filesystem::perms::others_read,
              std::filesystem::perms::none);

    WebServerTest::TlsOptions trusted;
    trusted.trustedCertificate = certificate.string();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        ASSERT_TRUE(WebServerTest::waitUntilListening(tls ? httpsPort : httpPort, tls));
        const auto reply = request(tls ? httpsPort : httpPort, tls, "PUT", "/no/such/route", "{}", trusted);
        ASSERT_TRUE(reply.has_value()) << TestConnection::lastError();
        EXPECT_EQ(reply->status, 404);
        rapidjson::Document body;
        body.Parse(reply->body.c_str());
        ASSERT_TRUE(body.IsObject()) << reply->body;
        ASSERT_TRUE(body.HasMember("registered_endpoints") && body["registered_endpoints"].IsArray());
        EXPECT_TRUE(body.HasMember("message"));
        // Each server has its own full set of routes.
        std::vector<std::string> routes;
        for (const auto& route : body["registered_endpoints"].GetArray())
            routes.emplace_back(route.GetString());
        const std::vector<std::string> expected{"[ OPTIONS ] ^(.*)$",
                                                "[ GET ] ^/api/v1/corvantaDevices/?",
                                                "[ GET ] ^/api/v1/corvantaDevicesState/?",
                                                "[ GET ] ^/api/v1/devices/?",
                                                "[ GET, PUT ] ^/api/v1/helixwork/(.*)/?",
                                                "[ GET ] ^/api/v1/version/?"};
        EXPECT_EQ(routes, expected) << reply->body;

        const auto options = request(tls ? httpsPort : httpPort, tls, "OPTIONS", "/any/path", "", trusted);
        ASSERT_TRUE(options.has_value());
        EXPECT_EQ(options->status, 200);
        EXPECT_EQ(options->count("Access-Control-Allow-Origin"), 1u);
    }

    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitForExit(), 0);
    const auto output = service.output();
    // Both servers waited before they went: HTTP first, then HTTPS.
    const auto first = at(output, "Waiting to shut down web server");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(output.find("Waiting to shut down web server", first + 1), std::string::npos);
}

struct HttpsCase {
    const char* name;
    std::string sslMembers; // httpsServer members added to the loopback configuration
    bool generated;         // the service writes its own certificate and serves HTTPS with it
};

void PrintTo(const HttpsCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceHttpsCertificates : public ::testing::TestWithParam<HttpsCase> {};

// A missing key or certificate path means a generated pair (a configured other path is ignored); a
// configured pair that cannot be loaded leaves the service without HTTPS, but HTTP runs on.
TEST_P(ServiceHttpsCertificates, ChoosesGeneratedOrConfiguredPair) {
    ScratchDirectory scratch;
    const uint16_t httpPort = freePort();
    const uint16_t httpsPort = freePort();
    auto config = loopbackConfiguration(httpPort, httpsPort);
    const std::string httpsMembers = R"("address":"127.0.0.1","port":)" + std::to_string(httpsPort);
    config.replace(config.find(httpsMembers), httpsMembers.size(), httpsMembers + GetParam().sslMembers);
    ServiceProcess service(scratch.path(), {"-d", config});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();

    const auto certificate = service.configDirectory() / "defaultCert.crt";
    EXPECT_EQ(std::filesystem::exists(certificate), GetParam().generated);
    if (GetParam().generated) {
        WebServerTest::TlsOptions trusted;
        trusted.trustedCertificate = certificate.string();
        ASSERT_TRUE(WebServerTest::waitUntilListening(httpsPort, true));
        const auto reply = request(httpsPort, true, "PUT", "/x", "", trusted);
        ASSERT_TRUE(reply.has_value()) << TestConnection::lastError();
        EXPECT_EQ(reply->status, 404);
    } else {
        EXPECT_NE(service.output().find("[error] [HelixdStartup"), std::string::npos) << service.output();
        EXPECT_EQ(service.output().find("Starting HTTPS Web Server processing threads"), std::string::npos);
        EXPECT_EQ(TestConnection::open(httpsPort, false), nullptr);
    }
    ASSERT_TRUE(WebServerTest::waitUntilListening(httpPort, false));
    const auto reply = request(httpPort, false, "PUT", "/x");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 404);

    ASSERT_TRUE(service.signal(SIGINT));
    EXPECT_EQ(service.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ServiceHttpsCertificates,
    ::testing::Values(HttpsCase{"CertificateWithoutKey", R"(,"sslCert":"/no/such/cert.pem")", true},
                      HttpsCase{"KeyWithoutCertificate", R"(,"sslKey":"/no/such/key.pem")", true},
                      HttpsCase{"UnloadablePair",
                                R"(,"sslCert":"/no/such/cert.pem","sslKey":"/no/such/key.pem")", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration folder that cannot be made (the home is a file) leaves the service without HTTPS, with
// the error logged, instead of ending it.
TEST(ServiceRun, CertificateThatCannotBeWrittenDisablesHttps) {
    ScratchDirectory scratch;
    const auto home = scratch.path() / "home";
    ServiceProcess service(home, {"-d", loopbackConfiguration(freePort(), freePort())});
    std::filesystem::create_directories(home);
    writeFile(home / ".corvanta", "not a folder");
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    const auto output = service.output();
    EXPECT_NE(output.find("Failed to write SSL Certificate, HTTPS server will be disabled"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Creating HTTPS CorvWebServer"), std::string::npos);
    // Nor can the log folder be made: the service runs on without its log file.
    EXPECT_NE(output.find("Could not create the log file helixd.log"), std::string::npos) << output;
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitForExit(), 0);
}

// A user with neither HOME nor an entry in the user database has no configuration folder: the service
// says so and ends with status 1 instead of reading a configuration from somewhere else.
TEST(ServiceRun, NoHomeDirectoryEndsTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an entry";
    constexpr uid_t kUserWithoutEntry = 54321;
    ASSERT_EQ(::getpwuid(kUserWithoutEntry), nullptr);
    ScratchDirectory scratch;
    ServiceProcess service(scratch.path(), {"-d", loopbackConfiguration(0, 0)}, {"HOME="});
    ASSERT_TRUE(service.startAsUser(kUserWithoutEntry, kUserWithoutEntry));
    EXPECT_EQ(service.waitForExit(), 1) << service.output();
    const auto output = service.output();
    EXPECT_NE(output.find("[critical] [main_unix"), std::string::npos) << output;
    EXPECT_NE(output.find("Could not find configuration path!"), std::string::npos) << output;
    EXPECT_EQ(output.find("Starting Helixd Service"), std::string::npos);
}

// A server whose port is taken logs that on its own thread; the service runs on with the other one.
TEST(ServiceRun, ServerOnATakenPortLeavesTheOtherRunning) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t takenPort = ntohs(address.sin_port);

    ScratchDirectory scratch;
    const uint16_t httpPort = freePort();
    ServiceProcess service(scratch.path(), {"-d", loopbackConfiguration(httpPort, takenPort)});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    EXPECT_TRUE(service.waitForOutput("Address is likely already taken (cause: cannot listen on 127.0.0.1:" +
                                      std::to_string(takenPort) + ": Address already in use)"))
        << service.output();
    ASSERT_TRUE(WebServerTest::waitUntilListening(httpPort, false));
    const auto reply = request(httpPort, false, "GET", "/api/v1/version");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitForExit(), 0) << service.output();
    ::close(holder);
}

// A port held by a listener of this test.
class HeldPort {
public:
    HeldPort() {
        _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_socket < 0 || ::bind(_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_socket, 1) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ~HeldPort() {
        if (_socket >= 0) ::close(_socket);
    }
    uint16_t port() const { return _port; }

private:
    int _socket = -1;
    uint16_t _port = 0;
};

struct NothingServedCase {
    const char* name;
    bool http;                // HTTP on the held port
    bool https;               // HTTPS with a certificate and key that do not exist
    const char* httpAddress;  // replaces 127.0.0.1 for HTTP when set
    std::vector<std::string> causes; // each in the err line; "{port}" is the held port
};

void PrintTo(const NothingServedCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceServingNothing : public ::testing::TestWithParam<NothingServedCase> {};

// When every enabled server fails, the service says why for each, stops in order and exits with 1 instead
// of claiming to run while it serves nothing.
TEST_P(ServiceServingNothing, ExitsWithOneAfterAnOrderlyStop) {
    const auto& c = GetParam();
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    ScratchDirectory scratch;
    auto config = loopbackConfiguration(c.http ? held.port() : 0, c.https ? freePort() : 0);
    if (c.https) {
        const std::string missing = R"(,"sslCert":"/no/such/cert.pem","sslKey":"/no/such/key.pem")";
        config.insert(config.find("},\"pollingRates\""), missing);
    }
    if (c.httpAddress != nullptr) config.replace(config.find("127.0.0.1"), 9, c.httpAddress);
    ServiceProcess service(scratch.path(), {"-d", config});
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.waitForExit(), 1) << service.output();

    const auto output = service.output();
    const auto error = output.find("No web server is running, the service stops. ");
    ASSERT_NE(error, std::string::npos) << output;
    const auto line = output.substr(error, output.find('\n', error) - error);
    for (auto cause : c.causes) {
        const auto port = cause.find("{port}");
        if (port != std::string::npos) cause.replace(port, 6, std::to_string(held.port()));
        EXPECT_NE(line.find(cause), std::string::npos) << cause << "\n" << line;
    }
    EXPECT_EQ(output.find("Helixd Web Server Started"), std::string::npos) << output;
    // An orderly stop: the same lines as after a stop signal, in the log file too.
    const auto log = readFile(service.logFile());
    for (const auto* text :
         {"No web server is running", "Shutting down Helixd Service.", "Shutdown completed, exiting."})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_LT(log.find("No web server is running"), log.find("Shutdown completed, exiting."));
    EXPECT_NE(output.find("Shutting down Helix Manager"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ServiceServingNothing,
    ::testing::Values(
        NothingServedCase{"TakenPortAndMissingCertificate",
                          true,
                          true,
                          nullptr,
                          {"HTTP server: cannot listen on 127.0.0.1:{port}: Address already in use",
                           "HTTPS server: certificate /no/such/cert.pem and key /no/such/key.pem cannot be "
                           "loaded"}},
        NothingServedCase{"AddressWithLeadingZeros",
                          true,
                          false,
                          "010.0.0.1",
                          {"HTTP server: \"010.0.0.1\" is not an IP address"}},
        NothingServedCase{"OnlyHttpsWithMissingCertificate",
                          false,
                          true,
                          nullptr,
                          {"HTTPS server: certificate /no/such/cert.pem"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server thread names the real cause beside its usual words: an address that is no IP address is
// not "likely already taken".
TEST(ServiceRun, ServerThreadReportsTheRealCause) {
    ScratchDirectory scratch;
    auto config = loopbackConfiguration(freePort(), 0);
    config.replace(config.find("127.0.0.1"), 9, "010.0.0.1");
    ServiceProcess service(scratch.path(), {"-d", config});
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.waitForExit(), 1) << service.output();
    EXPECT_NE(service.output().find("[critical] [CorvWebServer::serverThread"), std::string::npos);
    EXPECT_NE(service.output().find("Address is likely already taken (cause: \"010.0.0.1\" is not an IP "
                                    "address)"),
              std::string::npos)
        << service.output();
}

// Every line of the web server's two loggers carries its source line for the pattern's "%#".
TEST(ServiceRun, WebServerLogLinesCarryTheirSourceLine) {
    ScratchDirectory scratch;
    const uint16_t port = freePort();
    const std::string sink =
        R"({"enable":true,"level":"debug","pattern":"[%n:%#] %v","path":{"win":"","mac":"","lin":"~/lines"},)"
        R"("baseFileName":"lines.log","maxFiles":1,"maxFileSize":100000})";
    ServiceProcess service(scratch.path(),
                           {"-d", loopbackConfiguration(port, 0, R"("logging":{"sinks":{"fileSinks":[)" + sink +
                                                                     "]}}")});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    const auto reply = request(port, false, "PUT", "/nosuch");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 404);
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitForExit(), 0);

    const auto log = readFile(scratch.path() / "lines" / "lines.log");
    EXPECT_TRUE(helix::textmatch::contains(log, R"(\[CorvWebServer:[0-9]+\] Unknown PUT request: /nosuch)")) << log;
    EXPECT_TRUE(helix::textmatch::contains(log, R"(\[CorvWebServer:[0-9]+\] Registering GET endpoint)"));
    EXPECT_TRUE(
        helix::textmatch::contains(log, R"(\[CorvWebServer::serverThread:[0-9]+\] Starting SimpleWebServer)"));
    EXPECT_EQ(log.find("[CorvWebServer:]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[CorvWebServer::serverThread:]"), std::string::npos) << log;
}

// A wait for a device's turn longer than the service allows (each waiting request holds a worker thread)
// is said and cut to the longest; the service runs on.
TEST(ServiceRun, TooLongARequestWaitIsCutToTheLongest) {
    ScratchDirectory scratch;
    const uint16_t port = freePort();
    ServiceProcess service(scratch.path(),
                           {"-d", loopbackConfiguration(port, 0, "", R"("deviceRequestWait":60000)")});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    EXPECT_NE(service.output().find(
                  "pollingRates.deviceRequestWait 60000 ms is longer than 10000 ms: 10000 ms is used"),
              std::string::npos)
        << service.output();
    const auto reply = request(port, false, "GET", "/api/v1/version");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
}

// With HTTP and HTTPS both on, one hub-state poller and one USB list poller serve both servers.
TEST(ServiceRun, BothServersAnswerFromOnePollerOfEachKind) {
    ScratchDirectory scratch;
    const uint16_t httpPort = freePort();
    const uint16_t httpsPort = freePort();
    // Pollers that run their first cycle at start and no other while the test runs: replies from one
    // poller show one and the same snapshot, from two pollers two snapshots made at different times.
    auto config = loopbackConfiguration(httpPort, httpsPort);
    for (const std::string rate : {R"("corvantaDevicesState":100)", R"("devices":100)"}) {
        const auto key = rate.substr(0, rate.find(':') + 1);
        config.replace(config.find(rate), rate.size(), key + "3600000");
    }
    ServiceProcess service(scratch.path(), {"-d", config});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    const auto certificate = service.configDirectory() / "defaultCert.crt";
    WebServerTest::TlsOptions trusted;
    trusted.trustedCertificate = certificate.string();

    // The response member of an envelope, written as text.
    const auto response = [&](bool tls, const char* path) -> std::string {
        const auto reply = request(tls ? httpsPort : httpPort, tls, "GET", path, "", trusted);
        if (!reply || reply->status != 200) {
            ADD_FAILURE() << path << ": no reply " << TestConnection::lastError();
            return {};
        }
        const auto start = reply->body.find("\n    \"response\": ");
        if (start == std::string::npos) ADD_FAILURE() << reply->body;
        return start == std::string::npos ? std::string() : reply->body.substr(start);
    };
    for (const bool tls : {false, true})
        ASSERT_TRUE(WebServerTest::waitUntilListening(tls ? httpsPort : httpPort, tls));
    const std::string state = response(false, "/api/v1/corvantaDevicesState");
    EXPECT_NE(state.find("\"sequence\": 0,"), std::string::npos) << state;
    EXPECT_EQ(response(true, "/api/v1/corvantaDevicesState"), state) << "one snapshot for both servers";
    EXPECT_EQ(response(true, "/api/v1/devices"), response(false, "/api/v1/devices"));

    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitForExit(), 0);
}

// The version endpoint reports the revision that -v prints.
TEST(ServiceRun, VersionEndpointMatchesTheCommandLineVersion) {
    ScratchDirectory scratch;
    ServiceProcess version(scratch.path(), {"-v"});
    ASSERT_EQ(version.run(), 0);
    const auto printed = version.output();
    const auto match = helix::textmatch::search(printed, "Build ID ([0-9a-f]{40})\n");
    ASSERT_TRUE(match) << printed;

    const uint16_t port = freePort();
    ServiceProcess service(scratch.path(), {"-d", loopbackConfiguration(port, 0)});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    const auto reply = request(port, false, "GET", "/api/v1/version");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    rapidjson::Document body;
    body.Parse(reply->body.c_str());
    ASSERT_TRUE(body.IsObject()) << reply->body;
    ASSERT_TRUE(body.HasMember("helixd") && body["helixd"].HasMember("buildHash"));
    EXPECT_EQ(std::string(body["helixd"]["buildHash"].GetString()), match->groups[1]);
    EXPECT_EQ(body["helixd"]["version"]["major"].GetUint(), 1u);
    EXPECT_EQ(body["helixd"]["version"]["patch"].GetUint(), 1u);
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.waitForExit(), 0);
}

// The service finds its web applications in ../Resources/webapps beside the folder of its executable. A
// copy of it (a hard link) runs from a scratch folder with a Resources folder of its own.
class ServiceWebapps : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch.path() / "bin");
        executable = scratch.path() / "bin" / "helixd_service";
        linkOrCopy(ServiceProcess::builtExecutable(), executable);
        webapps = scratch.path() / "Resources" / "webapps";
        std::filesystem::create_directories(webapps);
    }

    void addApp(const std::string& name, bool withIndex = true) {
        std::filesystem::create_directories(webapps / name);
        if (withIndex) writeFile(webapps / name / "index.html", "<html>" + name + "</html>");
    }

    void startService() {
        port = freePort();
        std::filesystem::create_directories(scratch.path() / "home");
        service = std::make_unique<ServiceProcess>(
            scratch.path() / "home", std::vector<std::string>{"-d", loopbackConfiguration(port, 0)},
            std::vector<std::string>{}, executable);
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(service->waitUntilRunning()) << service->output();
    }

    void TearDown() override {
        if (!service) return;
        service->signal(SIGTERM);
        EXPECT_EQ(service->waitForExit(), 0);
    }

    // 0 when the server closes the connection without a reply.
    std::pair<int, std::string> get(const std::string& path) {
        auto connection = TestConnection::open(port, false);
        if (!connection) return {-1, ""};
        connection->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto reply = connection->readResponse();
        if (!reply) return {0, ""};
        return {reply->status, reply->status == 301 ? reply->header("Location") : reply->body};
    }

    ScratchDirectory scratch;
    std::filesystem::path executable;
    std::filesystem::path webapps;
    uint16_t port = 0;
    std::unique_ptr<ServiceProcess> service;
};

// One application with an index: served, and "/" and "/index.html" lead to it. A folder without an index
// and a plain file are no applications.
TEST_F(ServiceWebapps, SingleApplicationIsServedAndRedirectedTo) {
    addApp("panel");
    addApp("empty", false);
    writeFile(webapps / "notes.txt", "not an application");
    startService();

    EXPECT_EQ(get("/"), std::make_pair(301, std::string("/gui/panel")));
    EXPECT_EQ(get("/index.html"), std::make_pair(301, std::string("/gui/panel/index.html")));
    EXPECT_EQ(get("/gui/panel"), std::make_pair(301, std::string("/gui/panel/")));
    EXPECT_EQ(get("/gui/panel/"), std::make_pair(200, std::string("<html>panel</html>")));
    EXPECT_EQ(get("/gui/empty/").first, 0);
    EXPECT_EQ(get("/gui/notes.txt/").first, 0);
}

// With two applications neither redirect exists.
TEST_F(ServiceWebapps, SeveralApplicationsHaveNoRedirect) {
    addApp("one");
    addApp("two");
    startService();

    EXPECT_EQ(get("/gui/one/"), std::make_pair(200, std::string("<html>one</html>")));
    EXPECT_EQ(get("/gui/two/index.html"), std::make_pair(200, std::string("<html>two</html>")));
    EXPECT_EQ(get("/").first, 0);
    EXPECT_EQ(get("/index.html").first, 0);
}

// A folder name is matched as the text it is, whatever it would mean in a pattern; a name that cannot stand
// in a request path as it is (a blank, a control character) is logged and left out.
TEST_F(ServiceWebapps, NamesAreMatchedAsTheyAreAndUnservableOnesAreSkipped) {
    const std::vector<std::string> served = {"c++", "app+v2", "bad(", "a.b", "$x*y"};
    for (const auto& name : served)
        addApp(name);
    addApp("with blank");
    addApp(std::string("bell\x07"));
    startService();

    for (const auto& name : served) {
        EXPECT_EQ(get("/gui/" + name + "/"), std::make_pair(200, "<html>" + name + "</html>")) << name;
        EXPECT_EQ(get("/gui/" + name), std::make_pair(301, "/gui/" + name + "/")) << name;
    }
    // Only the name itself: "." is no wildcard and "+" no repetition.
    EXPECT_EQ(get("/gui/aXb/").first, 0);
    EXPECT_EQ(get("/gui/appv2/").first, 0);
    EXPECT_EQ(get("/gui/c/").first, 0);
    for (const auto* skipped : {"with blank", "bell\x07"}) {
        EXPECT_NE(service->output().find("Skipping webapp " + (webapps / skipped).string() +
                                         ": its name cannot be part of a URL path"),
                  std::string::npos)
            << service->output();
        EXPECT_EQ(service->output().find(std::string("Registering endpoint: /gui/") + skipped),
                  std::string::npos);
    }
}

// No application at all: a warning, and the API still answers.
TEST_F(ServiceWebapps, NoApplicationIsWarnedAbout) {
    addApp("empty", false);
    startService();
    EXPECT_NE(service->output().find("[warning] [HelixdStartup"), std::string::npos);
    EXPECT_NE(service->output().find("No GUI endpoints registered"), std::string::npos);
    EXPECT_EQ(get("/").first, 0);
    EXPECT_EQ(get("/api/v1/version").first, 200);
}

} // namespace
} // namespace servicetest
