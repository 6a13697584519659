#include "software-common/CorvWebServer/HttpLayer.h"

namespace Corvanta::WebServer::Http {

void RouteTable::add(const std::string& pattern, const std::string& method, Handler handler,
                     HandlerDispatch dispatch) {
    auto found = _routes.find(pattern);
    if (found == _routes.end()) {
        // Compile first, so a bad pattern leaves the table as it was.
        std::regex regex(pattern, std::regex::ECMAScript);
        found = _routes.emplace(pattern, Route{std::move(regex), {}}).first;
    }
    found->second.methods[method] = Endpoint{std::move(handler), dispatch};
}

void RouteTable::remove(const std::string& pattern, const std::string& method) {
    _routes.at(pattern).methods.erase(method);
}

const Endpoint* RouteTable::find(const std::string& method, const std::string& path) const {
    for (const auto& [pattern, route] : _routes) {
        const auto handler = route.methods.find(method);
        if (handler != route.methods.end() && std::regex_match(path, route.regex)) return &handler->second;
    }
    return nullptr;
}

} // namespace Corvanta::WebServer::Http
