#pragma once
// The UEI endpoint: GET and PUT on /api/v1/helixwork/<serial>/<class>/<index>/<function> read and write
// one value of an attached device of the maker through the bridge, answered in the reply envelope.

#include "HelixManager/HelixManager.h"
#include "HelixworkAsHttp/HelixworkAsHttp.h"
#include "software-common/CorvWebServer/AbstractBinder.h"

#include <memory>

namespace EndpointBinder {

class HelixworkAsHttpBinder : public Corvanta::WebServer::AbstractBinder {
public:
    HelixworkAsHttpBinder(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
                          const std::shared_ptr<HelixManager>& manager);
    ~HelixworkAsHttpBinder() override = default;

    // 400 with the bare error for a path that does not parse, 422 for a set-only function; otherwise 200
    // with the envelope around the value read or the error.
    Corvanta::WebServer::HttpResponse_t getHelixworkUEI(const Corvanta::WebServer::HttpRequest_t& request);
    // Always 200: the envelope echoes the parsed body (null when it does not parse) and holds {} or the
    // error.
    Corvanta::WebServer::HttpResponse_t putHelixworkUEI(const Corvanta::WebServer::HttpRequest_t& request);

private:
    HelixworkAsHttp bridge;
};

} // namespace EndpointBinder
