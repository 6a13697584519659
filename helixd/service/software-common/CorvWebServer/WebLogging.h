#pragma once
// The one place where the web server components obtain their named loggers.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace Corvanta::WebServer {

std::shared_ptr<spdlog::logger> webLogger(const std::string& name);

} // namespace Corvanta::WebServer
