// Request paths under the web application's prefix, as the file binder maps them to files: nothing may
// crash, a path either maps below the application's directory or is refused, and the binder answers
// 200 only with a file from below that directory.

#include "EndpointBinders/ServeFileBinder.h"
#include "software-common/CorvWebServer/CorvWebServer.h"
#include "software-common/CorvWebServer/WebFileUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Rig {
    fs::path root;
    std::shared_ptr<Corvanta::WebServer::CorvWebServer> server;
    std::unique_ptr<EndpointBinder::ServeFileBinder> binder;
};

Rig* makeRig() {
    auto* rig = new Rig;
    char pattern[] = "/tmp/helix-path-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    const fs::path base = pattern;
    rig->root = base / "webapps" / "app";
    fs::create_directories(rig->root / "css");
    std::ofstream(rig->root / "index.html") << "in";
    std::ofstream(rig->root / "css" / "app.css") << "in";
    // Files beside and above the root that no path may reach.
    std::ofstream(base / "webapps" / "secret.txt") << "out";
    std::ofstream(base / "secret.txt") << "out";
    rig->server = Corvanta::WebServer::createHTTPServer("127.0.0.1", 0, 1);
    rig->binder = std::make_unique<EndpointBinder::ServeFileBinder>(rig->server, "/gui/app", rig->root);
    return rig;
}

bool below(const fs::path& file, const fs::path& root) {
    const fs::path normal = file.lexically_normal();
    const std::string text = normal.string(), prefix = root.lexically_normal().string();
    return text == prefix || (text.rfind(prefix + "/", 0) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = makeRig();
    const std::string path(reinterpret_cast<const char*>(data), size);

    try {
        const fs::path file = Corvanta::WebServer::translatePath(path, "/gui/app", rig->root);
        if (!below(file, rig->root)) std::abort();
    } catch (const std::runtime_error&) {
    }

    Corvanta::WebServer::HttpRequest_t request;
    request.method = "GET";
    request.path = path;
    const auto reply = rig->binder->serveFile(request);
    if (reply.status != 200 && reply.status != 403 && reply.status != 404) std::abort();
    if (reply.status == 200 && std::string(reply.content.begin(), reply.content.end()) != "in") std::abort();
    return 0;
}
