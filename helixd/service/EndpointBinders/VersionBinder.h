#pragma once
// GET /api/v1/version answers the version record, without envelope.

#include "VersionProvider/VersionProvider.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>
#include <string>

namespace EndpointBinder {

class VersionBinder : public Corvanta::WebServer::AbstractBinder {
public:
    explicit VersionBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server);
    ~VersionBinder() override = default;

    Corvanta::WebServer::HttpResponse_t getVersion(const Corvanta::WebServer::HttpRequest_t& request);

private:
    // The record, fixed when the service is built, encoded once.
    const std::string text;
};

} // namespace EndpointBinder
