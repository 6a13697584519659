#include "software-common/CorvWebServer/WebLogging.h"

namespace Corvanta::WebServer {

std::shared_ptr<spdlog::logger> webLogger(const std::string& name) {
    const auto& sinks = spdlog::default_logger()->sinks();
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    return logger;
}

} // namespace Corvanta::WebServer
