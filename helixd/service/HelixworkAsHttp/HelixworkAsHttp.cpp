/*
 * Carries REST reads and writes to the device manager and shapes its answers. getUeiByCommands
 * checks that the parsed operation may be read, calls getUEI, and keeps the raw value beside a
 * display value from the asPrettyValue overload for its type. putAPIHelixwork turns the URL and
 * body into a prepared write through prepareWrite, then calls the setUEI overload for a number or
 * for bytes. Both hand the manager an announce callback, and they call it themselves when they
 * refuse a request before reaching the manager. Failures come back as Error records.
 */
#include "HelixworkAsHttp/HelixworkAsHttp.h"

#include "HelixworkAsHttp/RequestBodyJson.h"
#include "HelixworkAsHttp/UeiPath.h"
#include "HelixworkAsHttp/UeiWriteValue.h"
#include "software-common/Logging/LogSafeText.h"
#include "software-common/Logging/LoggerRegistry.h"
#include "support/oError.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <string_view>

// One logger for every instance, created once when the program starts.
static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("HelixworkAsHttp");

using EndpointBinder::V1::EmptyStruct;
using EndpointBinder::V1::Error;
using EndpointBinder::textOf;
using HelixworkAsHttpV1::DisplayValue;

namespace {

// Each element is zero-padded to digits upper-case hex digits, for example {0x1A, 0x2} with 4
// digits gives "001A, 0002". An empty vector gives "". The empty-text test places the separators
// correctly because each formatted element has at least digits characters.
template <class T> std::string hexList(const std::vector<T>& values, int digits) {
    std::string text;
    for (const T element : values) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{:0{}X}", element, digits);
    }
    return text;
}

} // namespace

HelixworkAsHttp::HelixworkAsHttp(const std::shared_ptr<HelixManager>& manager) : manager(manager) {}

HelixworkAsHttpV1::ReadResult HelixworkAsHttp::getUeiByCommands(const _operation_tokens& tokens,
                                                                const _operation_data& data,
                                                                const HelixManager::RequestAnnounce& announce) {
    // announce defaults to empty, so it is tested before the call. It is called here so the
    // request is still introduced in the log before the refusal.
    if (!EndpointBinder::isGettable(data.access)) {
        if (announce) announce();
        SPDLOG_LOGGER_INFO(logger, "Operation({:d}) does not support GET calls", data.option);
        return Error(oErrInvalidOption, "Requested operation does not support GET calls.");
    }
    // announce is handed on here, so on this path calling it is left to the manager.
    auto read = manager->getUEI(data, announce);
    // A request the device's share turned away as busy is logged by the manager, at most once a second.
    if (read.error == oErrBusy) return Error(read.error, read.message);
    if (read.error != oErrNone) {
        SPDLOG_LOGGER_INFO(logger, "(SN: 0x{:08X})->getUEI(option: {:d}) failed ({}): {}", data.serialNumber,
                           data.option, oError_GetErrorText(read.error), read.message);
        return Error(read.error, read.message);
    }
    HelixworkAsHttpV1::Value value;
    // The raw value is moved in first and the display value is computed from the stored copy. Both
    // are members of the reply.
    value.rawValue = std::move(read.value);
    // The generic lambda makes the visitor call the overload that matches the active alternative,
    // so each alternative of RawValue needs an asPrettyValue overload. For example, uint16_t 300
    // becomes unsigned 300, and blank stays blank and is left out of the JSON.
    value.value = boost::apply_visitor([](const auto& raw) { return asPrettyValue(raw); }, value.rawValue);
    SPDLOG_LOGGER_INFO(logger, "(SN: 0x{:08X}) read {}/{}/{} succeeded", data.serialNumber,
                       textOf(tokens.entityClass), textOf(tokens.index), textOf(tokens.function));
    return value;
}

namespace {

// What a write request asks for: the operation and the data to write.
struct PreparedWrite {
    _operation_data data;
    HelixworkAsHttpV1::WriteData value;
};

// The write that the path and the body describe, or why there is none.
boost::variant<Error, PreparedWrite> prepareWrite(const std::string& url, const std::string& payload) {
    // The URL is split first, because the command record is built from those tokens. Each step has
    // already logged its own failure.
    const auto [tokensCode, tokens] = EndpointBinder::tokensFromUrl(url);
    if (tokensCode != oErrNone) return Error(tokensCode, std::string(textOf(tokens.errorText)));
    const auto [dataCode, data] = EndpointBinder::dataFromTokens(tokens);
    if (dataCode != oErrNone) return Error(dataCode, std::string(textOf(data.errorText)));

    // Only set and get-and-set pass, so actions and gets are refused here.
    if (data.access != functionMethodSet && data.access != functionMethodGetSet) {
        SPDLOG_LOGGER_INFO(logger, "Operation does not support SET calls");
        return Error(oErrInvalidOption, "Requested operation does not support SET calls.");
    }

    rapidjson::Document document;
    // An engaged optional means the parse failed. The document is then left as it was.
    if (auto failure = HelixworkAsHttpV1::parseRequestBody(document, payload)) {
        return Error(oErrParse,
                     fmt::format("JSON Parsing Error at offset {:d}: {}", failure->offset, failure->reason));
    }
    // A body such as [1] or 5 is refused. Members other than "value" are ignored.
    if (!document.IsObject()) return Error(oErrParse, "Payload is not a JSON object.");
    if (!document.HasMember("value")) return Error(oErrParse, "JSON Object does not contain 'value' field.");

    // The operation's valueType selects the conversion.
    auto converted = HelixworkAsHttpV1::writeDataFromJson(data.valueType, document["value"]);
    // The pointer form of boost::get gives null for another alternative instead of throwing.
    if (const Error* error = boost::get<Error>(&converted)) return *error;
    return PreparedWrite{data, boost::get<HelixworkAsHttpV1::WriteData>(converted)};
}

} // namespace

HelixworkAsHttpV1::WriteResult HelixworkAsHttp::putAPIHelixwork(const std::string& url,
                                                                const std::string& payload) {
    // Said before anything else of the request, once it is known not to be turned away as busy at once
    // (the manager logs those, at most once a second): when it joins the device's line.
    const auto announce = [&] {
        SPDLOG_LOGGER_INFO(logger, "Executing GET for URL: {}", Corvanta::Logging::logSafeText(url));
        SPDLOG_LOGGER_INFO(logger, "JSON Payload: {}", Corvanta::Logging::logSafeBody(payload));
    };
    const auto prepared = prepareWrite(url, payload);
    // A failure found before the manager is reached calls announce here, so the log still names
    // the request before the error.
    if (const Error* error = boost::get<Error>(&prepared)) {
        announce();
        return *error;
    }
    const auto& [data, writeData] = boost::get<PreparedWrite>(prepared);

    HelixManager::ExecuteResult written;
    // WriteData has only these two alternatives, so the else branch's boost::get cannot fail.
    if (const auto* bytes = boost::get<std::vector<uint8_t>>(&writeData))
        written = manager->setUEI(data, *bytes, announce);
    else
        written = manager->setUEI(data, boost::get<unsigned>(writeData), announce);
    // Busy is returned without logging here, unlike the other failures below.
    if (written.error == oErrBusy) return Error(written.error, written.message);
    if (written.error != oErrNone) {
        SPDLOG_LOGGER_INFO(logger, "setUEI failed ({}): {}", oError_GetErrorText(written.error),
                           written.message);
        return Error(written.error, written.message);
    }
    SPDLOG_LOGGER_INFO(logger, "setUEI Succeeded");
    return EmptyStruct{};
}

DisplayValue HelixworkAsHttp::asPrettyValue(boost::blank) {
    return boost::blank();
}

DisplayValue HelixworkAsHttp::asPrettyValue(bool value) {
    return value;
}

// Every integer width is widened to unsigned, so they all share one display alternative.
DisplayValue HelixworkAsHttp::asPrettyValue(uint8_t value) {
    return unsigned{value};
}

DisplayValue HelixworkAsHttp::asPrettyValue(uint16_t value) {
    return unsigned{value};
}

DisplayValue HelixworkAsHttp::asPrettyValue(uint32_t value) {
    return unsigned{value};
}

// Each byte becomes one character, as it is. Zero bytes stay inside the text.
DisplayValue HelixworkAsHttp::asPrettyValue(const std::vector<uint8_t>& value) {
    return std::string(value.begin(), value.end());
}

DisplayValue HelixworkAsHttp::asPrettyValue(const std::vector<uint16_t>& value) {
    // For example, {1, 0xBEEF} gives "0001, BEEF".
    return hexList(value, 4);
}

DisplayValue HelixworkAsHttp::asPrettyValue(const std::vector<uint32_t>& value) {
    return hexList(value, 8);
}
