#include "software-common/CorvWebServer/GenericWebServer.h"

namespace Corvanta::WebServer {

const std::shared_ptr<spdlog::logger>& webServerLogger() {
    static const std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("CorvWebServer");
    return logger;
}

template class GenericWebServer<Http::HttpServer>;
template class GenericWebServer<Http::HttpsServer>;

} // namespace Corvanta::WebServer
