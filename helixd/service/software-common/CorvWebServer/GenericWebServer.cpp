#include "software-common/CorvWebServer/GenericWebServer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace Corvanta::WebServer {

const std::shared_ptr<spdlog::logger>& webServerLogger() {
    static const std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("CorvWebServer");
    return logger;
}

std::string listenFailureCause(const std::string& address, uint16_t port, const std::exception& error) {
    boost::system::error_code notAnAddress;
    if (!address.empty()) boost::asio::ip::make_address(address, notAnAddress);
    if (notAnAddress) return fmt::format("\"{}\" is not an IP address", address);
    const std::string where = fmt::format("{}:{}", address.empty() ? "*" : address, port);
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error))
        return fmt::format("cannot listen on {}: {}", where, system->code().message());
    return fmt::format("cannot listen on {}: {}", where, error.what());
}

template class GenericWebServer<Http::HttpServer>;
template class GenericWebServer<Http::HttpsServer>;

} // namespace Corvanta::WebServer
