/*
 * Wraps the parser's two C-style steps, each filling a zeroed record and logging any failure with
 * the parser's error text. tokensFromUrl has to run before dataFromTokens, which reads its tokens.
 * isGettable decides from a record's access whether a GET may reach it.
 */
#include "HelixworkAsHttp/UeiPath.h"

#include "software-common/Logging/LoggerRegistry.h"
#include "support/oError.h"

static std::shared_ptr<spdlog::logger> pathLogger =
    Corvanta::Logging::createLogger("HelixworkAsHttpBinder");

namespace EndpointBinder {

std::tuple<oErr, _operation_tokens> tokensFromUrl(const std::string& path) {
    // Zero-initialized so textOf never reads uninitialized bytes from a field the parser leaves
    // untouched.
    _operation_tokens tokens{};
    const oErr code = url_path_to_tokens(path.c_str(), &tokens);
    if (code != oErrNone) {
        SPDLOG_LOGGER_INFO(pathLogger, "url_path_to_tokens failed ({}): {}", oError_GetErrorText(code),
                           textOf(tokens.errorText));
    }
    return {code, tokens};
}

std::tuple<oErr, _operation_data> dataFromTokens(const _operation_tokens& tokens) {
    _operation_data data{};
    const oErr code = tokens_to_function_data(&tokens, &data);
    if (code != oErrNone) {
        SPDLOG_LOGGER_INFO(pathLogger, "tokens_to_function_data failed ({}): {}", oError_GetErrorText(code),
                           textOf(data.errorText));
    }
    return {code, data};
}

bool isGettable(functionMethod_t access) {
    // Set-only access is the one kind this refuses.
    return access == functionMethodAction || access == functionMethodGet || access == functionMethodGetSet;
}

} // namespace EndpointBinder
