#pragma once
// The UEI path of a request as the endpoint and the bridge read it: its texts, its command record and
// whether a GET may reach it. Failures are logged with the parser's error text.

#include "RESTUEIProvider/REST_UEI_Parser.h"
#include "support/oErr.h"

#include <cstring>
#include <string>
#include <string_view>
#include <tuple>

namespace EndpointBinder {

// A text field of the parser's records, up to its first NUL (a full field has none).
template <size_t N> std::string_view textOf(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// The path split into its texts, from a zeroed record; on failure the record holds the error text.
std::tuple<oErr, _operation_tokens> tokensFromUrl(const std::string& path);

// The command record of the texts, from a zeroed record; on failure the record holds the error text.
std::tuple<oErr, _operation_data> dataFromTokens(const _operation_tokens& tokens);

// Actions, gets and get-and-sets may be read with GET.
bool isGettable(functionMethod_t access);

} // namespace EndpointBinder
