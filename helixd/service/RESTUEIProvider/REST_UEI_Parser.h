#pragma once
// Turns the path of a UEI request, e.g. /api/v1/helixwork/1A2B3C4D/port/2/enabled, into the command
// record that names the device, the entity, the option, its value type and its access kind.
//
// Path grammar: [api/]<version>/<service>/[<serial hex>/]<class>/[<index>/]<function>[/<arg>...]
// Both functions are reentrant, keep no state, allocate nothing and never throw. Each writes a one-line
// error text into the record it fills and prints a trace of its work to standard output.

#include <cstdint>

#include "RESTUEIProvider/REST_UEI_CommandTable.h"
#include "support/oErr.h"

// Highest entity index the UEI packet can carry (5 bits beside its flag bits).
constexpr unsigned kRestUeiMaxEntityIndex = 31;

// The path split into its texts, each NUL-terminated.
struct _operation_tokens {
    char apiVersion[3];
    char service[13];
    char serialNumber[11]; // as written in the path; empty when the path has none
    char entityClass[33];
    char index[3]; // "0" when the path has none
    char function[33];
    char extraArgs[4][9];
    uint8_t extraArgCount;
    char errorText[129]; // empty on success
};

// The command record that the device manager executes.
struct _operation_data {
    uint32_t serialNumber; // 0 when the path names no device
    uint8_t command;       // entity class code
    uint8_t index;         // entity index, at most kRestUeiMaxEntityIndex
    uint8_t option;
    uint8_t extraArgs[4];
    uint8_t extraArgCount;
    uint32_t valueType;
    functionMethod_t access;
    char errorText[129]; // empty on success
};

// Splits `path` (without its query string) into `tokens`. Returns oErrNone, oErrParam or
// oErrIndexRange; on failure `tokens` holds what was parsed so far and the error text.
oErr url_path_to_tokens(const char* path, _operation_tokens* tokens);

// Converts tokens from a successful url_path_to_tokens into `data`, resolving class and function through
// cmdLOOKUP. Returns oErrNone, oErrParam or oErrIndexRange; on failure `data` holds what was converted
// so far and the error text.
oErr tokens_to_function_data(const _operation_tokens* tokens, _operation_data* data);
