#pragma once
// Runs the two parser stages on a path the way the UEI endpoint does, keeping what they print.

#include <string>

#include "RESTUEIProvider/REST_UEI_Parser.h"

struct ParseOutcome {
    oErr code = oErrNone;
    bool failedInTokens = false; // the first stage refused the path
    _operation_tokens tokens{};
    _operation_data data{};
    std::string errorText; // of the stage that failed, empty on success
};

// Both stages; the second only when the first succeeds.
ParseOutcome parsePath(const std::string& path);
