#pragma once
// Web servers on 127.0.0.1 for the web server tests, plain or over TLS with a key and certificate made
// once per test program.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "software-common/CorvWebServer/CorvWebServer.h"
#include "software-common/CorvWebServer/HttpLayer.h"

namespace WebServerTest {

struct Credentials {
    std::filesystem::path dir;
    std::filesystem::path key;
    std::filesystem::path certificate;

    Credentials();
    ~Credentials();
};

const Credentials& credentials();

std::shared_ptr<Corvanta::WebServer::CorvWebServer> makeServer(bool tls, uint16_t port, size_t threads);

// A GET request for path, with any extra header lines (each ending in CRLF).
inline std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// The HTTP layer's settings under a server that makeServer made; change them before enabling it.
Corvanta::WebServer::Http::Config& layerConfig(Corvanta::WebServer::CorvWebServer& server);

} // namespace WebServerTest
