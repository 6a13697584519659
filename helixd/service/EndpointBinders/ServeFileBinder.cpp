/*
 * Serves one static web application below a URL prefix. The constructor escapes the prefix into a
 * literal pattern, lets the member RedirectBinder send the bare prefix to the prefix plus "/", and
 * registers GET on prefix/.... serveFile maps the request path below the root directory and
 * answers the file with its MIME type, or 403 or 404.
 */
#include "EndpointBinders/ServeFileBinder.h"

#include "software-common/CorvWebServer/WebFileUtils.h"

#include <regex>
#include <string_view>

namespace EndpointBinder {

using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

namespace {

// The prefix as a pattern that matches exactly its own text: a folder named "c++" must not become "c" and
// a repetition.
std::string literalPattern(const std::string& text) {
    // Every character with a meaning in an ECMAScript pattern, the backslash included; for example
    // "c++" becomes "c\+\+".
    static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
    std::string pattern;
    pattern.reserve(text.size() * 2);
    for (const char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

} // namespace

ServeFileBinder::ServeFileBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                                 const std::filesystem::path& urlPrefix,
                                 const std::filesystem::path& rootDirectory)
    : AbstractBinder(server), redirect(server, literalPattern(urlPrefix.string()), urlPrefix.string() + "/"),
      urlPrefix(urlPrefix), rootDirectory(rootDirectory) {
    const std::string pattern = literalPattern(urlPrefix.string()) + "/.*";
    std::regex(pattern, std::regex::ECMAScript); // see RedirectBinder: refuse before registering
    registerEndpoint(pattern, "GET", [this](const HttpRequest_t& request) { return serveFile(request); });
}

HttpResponse_t ServeFileBinder::serveFile(const HttpRequest_t& request) const {
    HttpResponse_t reply;
    std::filesystem::path requested(request.path);
    // A path ending in "/", such as "/app/", has no filename, so "/app/index.html" is asked for
    // instead.
    if (!requested.has_filename()) requested /= "index.html";

    std::filesystem::path file;
    try {
        // Any exception from the translation answers 403, and nothing is read.
        file = Corvanta::WebServer::translatePath(requested, urlPrefix, rootDirectory);
    } catch (...) {
        reply.status = 403;
        return reply;
    }
    try {
        // Any failure to read, a missing file included, answers 404.
        reply.content = Corvanta::WebServer::readFile(file);
    } catch (...) {
        reply.status = 404;
        return reply;
    }
    reply.status = 200;
    // extension() keeps its leading ".".
    reply.headers.emplace("Content-Type", Corvanta::WebServer::determineMIMEType(file.extension().string()));
    return reply;
}

} // namespace EndpointBinder
