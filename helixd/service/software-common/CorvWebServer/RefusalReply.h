#pragma once
// The reply to a request that the web server refuses without running its handler.

#include "software-common/CorvWebServer/HttpLayer.h"
#include "software-common/CorvWebServer/HttpTypes.h"

namespace Corvanta::WebServer {

// Status 503 with the error object every REST reply uses ({"errorCode", "errorMessage"}; oErrBusy when the
// server is too busy, oErrResource when it ran out of threads or descriptors), a "Retry-After" hint and
// the CORS headers, so a script or a browser page can read why.
Http::Response refusalReply(Http::ServerError why, const HttpHeaders_t& corsHeaders);

} // namespace Corvanta::WebServer
