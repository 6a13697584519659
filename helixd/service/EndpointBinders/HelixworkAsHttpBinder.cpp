/*
 * Maps UEI URLs to reads and writes of one device value through the bridge. GET parses the path
 * into tokens, then the tokens into command data, then checks that the function can be read. A
 * failure at any of these steps is answered as a bare error without envelope; only after all three
 * is the bridge asked, and its result is wrapped in the envelope. PUT hands the path and body to
 * the bridge and echoes the body, which it parses separately.
 */
#include "EndpointBinders/HelixworkAsHttpBinder.h"

#include "HelixworkAsHttp/RequestBodyJson.h"
#include "HelixworkAsHttp/UeiPath.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Logging/LoggerRegistry.h"

#include <rapidjson/document.h>

#include <functional>
#include <string_view>

static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("HelixworkAsHttpBinder");

using Corvanta::DataAdapters::AsJsonifiedString;
using Corvanta::WebServer::HttpRequest_t;
using Corvanta::WebServer::HttpResponse_t;

namespace {

// The handlers parse request.path as a whole; the capture group is not read here.
constexpr const char* kUeiPattern = "^/api/v1/helixwork/(.*)/?";

// An error reply without envelope, holding only the code and the text, for requests refused before
// the device is asked.
HttpResponse_t bareError(int32_t status, oErr code, std::string_view message) {
    HttpResponse_t reply;
    reply.status = status;
    reply.setContent(AsJsonifiedString(EndpointBinder::V1::Error(code, std::string(message))));
    return reply;
}

} // namespace

namespace EndpointBinder {

HelixworkAsHttpBinder::HelixworkAsHttpBinder(
    const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server,
    const std::shared_ptr<HelixManager>& manager)
    : AbstractBinder(server), bridge(manager) {
    registerEndpoint(kUeiPattern, "GET",
                     [this](const HttpRequest_t& request) { return getHelixworkUEI(request); });
    registerEndpoint(kUeiPattern, "PUT",
                     [this](const HttpRequest_t& request) { return putHelixworkUEI(request); });
}

HttpResponse_t HelixworkAsHttpBinder::getHelixworkUEI(const HttpRequest_t& request) {
    const auto [tokensCode, tokens] = tokensFromUrl(request.path);
    if (tokensCode != oErrNone) return bareError(400, tokensCode, textOf(tokens.errorText));
    // Logging is deferred: the tokens are written only when a later step refuses the request or
    // once it has joined the device's line.
    const auto logTokens = [&tokens = tokens] {
        SPDLOG_LOGGER_INFO(
            logger,
            "tokens: apiVersion: \"{}\", service: \"{}\", serialNumber: \"{}\", entityClass: \"{}\", "
            "index: \"{}\", function: \"{}\"",
            textOf(tokens.apiVersion), textOf(tokens.service), textOf(tokens.serialNumber),
            textOf(tokens.entityClass), textOf(tokens.index), textOf(tokens.function));
    };

    const auto [dataCode, data] = dataFromTokens(tokens);
    if (dataCode != oErrNone) {
        logTokens();
        return bareError(400, dataCode, textOf(data.errorText));
    }
    const auto logData = [&data = data] {
        SPDLOG_LOGGER_INFO(logger, "data: serialNumber: {:X}, command: {:d}, index: {:d}, option: {:d}",
                           data.serialNumber, data.command, data.index, data.option);
    };

    // Refused before the bridge is asked; the tokens and data are logged so the refused request
    // can be traced.
    if (!isGettable(data.access)) {
        logTokens();
        logData();
        return bareError(422, oErrParam, "Requested operation does not support GET calls.");
    }

    // What it asks for is said before anything else of it, once it has joined the device's line: a
    // request turned away as busy at once is logged by the manager, at most once a second.
    const auto result = bridge.getUeiByCommands(tokens, data, [&] {
        logTokens();
        logData();
    });
    // Status 200 whether the bridge read a value or returned an error, since both travel inside
    // result.
    HttpResponse_t reply;
    reply.status = 200;
    reply.setContent(
        AsJsonifiedString(V1::makeTransaction(V1::makeRequest(request.path, V1::kNoParams), result)));
    return reply;
}

HttpResponse_t HelixworkAsHttpBinder::putHelixworkUEI(const HttpRequest_t& request) {
    const std::string body(request.content.begin(), request.content.end());
    // Parsed on its own for the echo in the envelope; a body that does not parse stays null.
    rapidjson::Document document;
    HelixworkAsHttpV1::parseRequestBody(document, body);
    // parameters takes the document by reference through std::cref, so document must stay in scope
    // until the envelope is encoded below.
    const auto parameters = V1::makeRequest(request.path, std::cref(document));

    // The bridge gets the raw path and body; its answer, {} or an error, is sent with status 200.
    const auto result = bridge.putAPIHelixwork(request.path, body);
    HttpResponse_t reply;
    reply.status = 200;
    reply.setContent(AsJsonifiedString(V1::makeTransaction(parameters, result)));
    return reply;
}

} // namespace EndpointBinder
