/*
 * Holds the non-template parts of the web server: the shared logger, the text explaining a failed
 * listen, and ServerErrorLog's routing of server errors to debug, warn or a rate-limited refusal
 * report. Both server instantiations are emitted here.
 */
#include "software-common/CorvWebServer/GenericWebServer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace Corvanta::WebServer {

const std::shared_ptr<spdlog::logger>& webServerLogger() {
    // A function-local static, created on first use, so both instantiations and the error log
    // share one logger.
    static const std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("CorvWebServer");
    return logger;
}

std::string listenFailureCause(const std::string& address, uint16_t port, const std::exception& error) {
    boost::system::error_code notAnAddress;
    // An empty address means every interface and is not parsed; for example, address "" and port
    // 8080 give "cannot listen on *:8080: ...".
    if (!address.empty()) boost::asio::ip::make_address(address, notAnAddress);
    if (notAnAddress) return fmt::format("\"{}\" is not an IP address", address);
    const std::string where = fmt::format("{}:{}", address.empty() ? "*" : address, port);
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error))
        return fmt::format("cannot listen on {}: {}", where, system->code().message());
    return fmt::format("cannot listen on {}: {}", where, error.what());
}

ServerErrorLog::ServerErrorLog()
    : _refusals([](size_t more) {
          SPDLOG_LOGGER_WARN(webServerLogger(), "{} more refused since the last report", more);
      }) {}

void ServerErrorLog::log(const Http::Request& request, const boost::system::error_code& code) {
    using Corvanta::Logging::logSafeText;
    const auto& logger = webServerLogger();
    if (code == Http::ServerError::clientLeft) {
        SPDLOG_LOGGER_DEBUG(logger, "{} {}: {}", logSafeText(request.method), logSafeText(request.path),
                            code.message());
        return;
    }
    if (!Http::isRefusal(code) && code.category() != Http::framingErrorCategory()) {
        SPDLOG_LOGGER_WARN(logger, "{} {}: {}", logSafeText(request.method), logSafeText(request.path),
                           code.message());
        return;
    }
    // Refusals and framing faults go through the rate limiter, which calls this formatter with the
    // count suppressed since the last line. A request refused before its method was read is named
    // "a connection".
    _refusals.event([&](size_t more) {
        const std::string what = request.method.empty() ? std::string("a connection")
                                                        : fmt::format("{} {}", logSafeText(request.method),
                                                                      logSafeText(request.path));
        const std::string why = code.category() == Http::framingErrorCategory()
                                    ? "its end is unclear: " + code.message()
                                    : code.message();
        SPDLOG_LOGGER_WARN(logger, "Refused {}: {} ({} more refused since the last report)", what, why, more);
    });
}

// Explicit instantiations matching the extern declarations in the header, so the template bodies
// are compiled once here.
template class GenericWebServer<Http::HttpServer>;
template class GenericWebServer<Http::HttpsServer>;

} // namespace Corvanta::WebServer
