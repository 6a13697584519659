#pragma once
// Serves one static web application: GET on <prefix>/... answers the file below the root directory, and
// GET on the prefix alone redirects to the prefix with "/" appended.

#include "EndpointBinders/RedirectBinder.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <filesystem>
#include <memory>

namespace EndpointBinder {

class ServeFileBinder : public Corvanta::WebServer::AbstractBinder {
public:
    // The routes match the prefix's text literally: characters that mean something in a regular
    // expression stand for themselves.
    ServeFileBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                    const std::filesystem::path& urlPrefix, const std::filesystem::path& rootDirectory);
    ~ServeFileBinder() override = default;

    // 200 with the file and its "Content-Type"; 403 for a path leading out of the root directory; 404 for a
    // file that cannot be read. A path ending in "/" names its "index.html".
    Corvanta::WebServer::HttpResponse_t serveFile(const Corvanta::WebServer::HttpRequest_t& request) const;

private:
    RedirectBinder redirect;
    std::filesystem::path urlPrefix;
    std::filesystem::path rootDirectory;
};

} // namespace EndpointBinder
