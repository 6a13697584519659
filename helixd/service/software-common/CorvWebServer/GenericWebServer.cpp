#include "software-common/CorvWebServer/GenericWebServer.h"

namespace Corvanta::WebServer {

const std::shared_ptr<spdlog::logger>& webServerLogger() {
    static const auto logger = webLogger("CorvWebServer");
    return logger;
}

template class GenericWebServer<Http::HttpServer>;
template class GenericWebServer<Http::HttpsServer>;

} // namespace Corvanta::WebServer
