// Requests from the network into the service's HTTP session layer: the fuzzer's bytes go raw over a
// loopback connection to a web server that carries the service's binders (the UEI endpoint without
// devices, the web application under /gui/, the redirect of "/", CORS permissions and the version), so
// request heads and bodies reach our code as they come out of Beast's parser. Nothing may crash, leak or
// hang, and the server must go on serving: after each input a plain request gets its file.

#include "BinderTestSupport.h"
#include "EndpointBinders/CorsPermissionsBinder.h"
#include "EndpointBinders/HelixworkAsHttpBinder.h"
#include "EndpointBinders/RedirectBinder.h"
#include "EndpointBinders/ServeFileBinder.h"
#include "EndpointBinders/VersionBinder.h"
#include "HelixManager/HelixManager.h"
#include "fuzz_network/FuzzNetwork.h"
#include "software-common/Configuration/ServiceConfiguration.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Rig {
    std::filesystem::path root;
    std::shared_ptr<HelixManager> manager;
    std::unique_ptr<bindertest::LoopbackServer> http;
    std::vector<std::unique_ptr<Corvanta::WebServer::AbstractBinder>> binders;
};

Rig* makeRig() {
    // The UEI endpoint may look for devices: never on the machine's own networks.
    FuzzNetwork::enterPrivateNetwork(false);
    auto* rig = new Rig;
    char pattern[] = "/tmp/helix-web-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    rig->root = pattern;
    std::filesystem::create_directories(rig->root / "css");
    std::ofstream(rig->root / "index.html") << "<html>hub</html>";
    std::ofstream(rig->root / "css" / "app.css") << "body {}";
    rig->manager = std::make_shared<HelixManager>(std::make_shared<Helixd::Configuration::ConfigStore_t>(
        Helixd::Configuration::getDefaultConfiguration()));
    rig->http = std::make_unique<bindertest::LoopbackServer>(2);
    const auto& server = rig->http->server();
    rig->binders.push_back(std::make_unique<EndpointBinder::HelixworkAsHttpBinder>(server, rig->manager));
    rig->binders.push_back(std::make_unique<EndpointBinder::ServeFileBinder>(server, "/gui/app", rig->root));
    rig->binders.push_back(std::make_unique<EndpointBinder::RedirectBinder>(server, "/", "/gui/app"));
    rig->binders.push_back(std::make_unique<EndpointBinder::CorsPermissionsBinder>(server));
    rig->binders.push_back(std::make_unique<EndpointBinder::VersionBinder>(server));
    if (!rig->http->start()) std::abort();
    return rig;
}

// Sends the bytes on a new connection, ends the sending side and reads until the server closes.
// False when the server neither answers nor closes within the wait.
bool exchange(uint16_t port, const uint8_t* data, size_t size) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Generous: the server's own time-outs end a stuck request long before, but the machine may be busy.
    timeval wait{120, 0};
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::abort();
    }
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = send(s, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue; // libFuzzer's time-out alarm
        if (n <= 0) break;                     // the server may close early, e.g. on a bad request head
        sent += static_cast<size_t>(n);
    }
    shutdown(s, SHUT_WR);
    bool closed = false;
    for (;;) {
        char buffer[4096];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            closed = true;
            break;
        }
        if (n < 0) break;
    }
    close(s);
    return closed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = makeRig();
    if (!exchange(rig->http->port(), data, size)) {
        std::fprintf(stderr, "the server kept the connection open after this input\n");
        std::abort();
    }
    errno = 0;
    const auto reply = rig->http->get("/gui/app/index.html");
    if (!reply || reply->status != 200) {
        const int error = errno;
        std::fprintf(stderr, "the server no longer serves after this input: %s\n",
                     reply ? ("status " + std::to_string(reply->status)).c_str() : std::strerror(error));
        std::abort();
    }
    return 0;
}
