/*
 * Runs the tokenising stage, then the function-data stage only if tokenising succeeded, and
 * records which stage failed and the error text of the last stage run.
 */
#include "ParserOutput.h"

ParseOutcome parsePath(const std::string& path) {
    ParseOutcome outcome;
    outcome.code = url_path_to_tokens(path.c_str(), &outcome.tokens);
    if (outcome.code != oErrNone) {
        outcome.failedInTokens = true;
        outcome.errorText = outcome.tokens.errorText;
        return outcome;
    }
    outcome.code = tokens_to_function_data(&outcome.tokens, &outcome.data);
    outcome.errorText = outcome.data.errorText;
    return outcome;
}
