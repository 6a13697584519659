#pragma once
// Answers GET on one pattern with 301 to a fixed location (an absolute path, sent as it is).

#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>
#include <string>

namespace EndpointBinder {

class RedirectBinder : public Corvanta::WebServer::AbstractBinder {
public:
    // Throws std::regex_error, registering nothing, when pattern is not a valid regular expression.
    RedirectBinder(std::shared_ptr<Corvanta::WebServer::CorvWebServer> server, std::string pattern,
                   std::string location);
    ~RedirectBinder() override = default;

private:
    std::string location;
};

} // namespace EndpointBinder
