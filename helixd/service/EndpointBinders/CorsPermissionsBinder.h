#pragma once
// Answers the CORS pre-flight: OPTIONS on any path gets 200 with an empty body and the CORS headers.

#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>

namespace EndpointBinder {

class CorsPermissionsBinder : public Corvanta::WebServer::AbstractBinder {
public:
    explicit CorsPermissionsBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server);
    ~CorsPermissionsBinder() override = default;
};

} // namespace EndpointBinder
