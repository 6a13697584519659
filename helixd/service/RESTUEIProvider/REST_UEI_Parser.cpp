/*
 * Splits a UEI request path into bounded text fields, then resolves those texts into a numeric
 * command record. url_path_to_tokens gives each slash-separated token to a table of step decoders
 * in path order. A decoder may hand its token on to the next step, which is how optional parts are
 * skipped, and the last step keeps collecting extra arguments. tokens_to_function_data works on a
 * NUL-terminated copy of that record: it parses the serial number and index, looks up class and
 * function in cmdLOOKUP, and checks the argument count against the function row.
 */
#include "RESTUEIProvider/REST_UEI_Parser.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Paths longer than this are parsed from their first kPathBufferSize - 1 characters.
constexpr size_t kPathBufferSize = 2048;
// Error texts are written with this limit, so they hold at most 127 characters.
constexpr size_t kErrorTextLimit = 128;

// Each limit is the field size less one byte for the NUL, e.g. apiVersion[3] takes at most 2
// characters and each of the 4 extraArgs slots at most 8.
constexpr size_t kApiVersionMax = sizeof(_operation_tokens::apiVersion) - 1;
constexpr size_t kServiceMax = sizeof(_operation_tokens::service) - 1;
constexpr size_t kSerialNumberMax = sizeof(_operation_tokens::serialNumber) - 1;
constexpr size_t kEntityClassMax = sizeof(_operation_tokens::entityClass) - 1;
constexpr size_t kIndexMax = sizeof(_operation_tokens::index) - 1;
constexpr size_t kFunctionMax = sizeof(_operation_tokens::function) - 1;
constexpr size_t kExtraArgMax = sizeof(_operation_tokens::extraArgs[0]) - 1;
constexpr uint8_t kExtraArgSlots =
    sizeof(_operation_tokens::extraArgs) / sizeof(_operation_tokens::extraArgs[0]);

// Once the function name is taken, every further token is an extra argument.
constexpr int kExtraArgsStep = 7;

// Evaluated at compile time, it returns the text after the last slash, so
// "a/b/REST_UEI_Parser.cpp" gives "REST_UEI_Parser.cpp", or the whole path when there is no slash.
constexpr const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

constexpr const char* kSourceName = base_name(__FILE__);

// Writes the message into the record's error text and prints it with where it came from.
__attribute__((format(printf, 4, 5))) void report_error(char* errorText, int line, const char* function,
                                                        const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, kErrorTextLimit, format, args);
    va_end(args);
    std::printf("%s:%d (%s): %s\n", kSourceName, line, function, errorText);
}

#define REPORT_ERROR(errorText, ...) report_error((errorText), __LINE__, __func__, __VA_ARGS__)

int ascii_lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u - 'A' + 'a' : u;
}

// Compares at most `length` characters after ASCII lower-casing, stopping after a NUL.
int strncmpi(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const int ca = ascii_lower(a[i]);
        const int cb = ascii_lower(b[i]);
        // Returns the difference of the first unequal lower-cased pair; when one string ends early
        // its NUL differs from the other's character, so the shorter compares lower.
        if (ca != cb) return ca - cb;
        if (ca == 0) break;
    }
    return 0;
}

// Whole-name, case-insensitive match.
bool names_match(const char* name, const char* token) {
    const size_t length = std::strlen(name);
    // Comparing lengths first keeps a name from matching a token that only shares its prefix, e.g.
    // "port" against "ports".
    return std::strlen(token) == length && strncmpi(name, token, length) == 0;
}

// True when at least one digit can be read from the start of `text` under the strtoul rules. Decided by
// where the conversion stopped, so the answer does not depend on how a platform reports errors.
bool reads_digit(const char* text, int base) {
    char* end = nullptr;
    // Only the end pointer matters. strtoul accepts leading blanks, a sign and, for base 16, a 0x
    // prefix before the first digit.
    std::strtoul(text, &end, base);
    return end != text;
}

template <size_t N> void store(char (&field)[N], const char* token) {
    // Copies at most N - 1 characters and always terminates; each decoder rejects or drops
    // over-long tokens before calling.
    const size_t length = strnlen(token, N - 1);
    std::memcpy(field, token, length);
    field[length] = '\0';
}

// Each decoder takes the token of its step. Setting `reuse` hands the same token to the next step:
// that is how the optional parts of the path are skipped.
using decoder_t = oErr (*)(const char* token, _operation_tokens* tokens, bool* reuse);

oErr decode_step_api_endpoint(const char* token, _operation_tokens*, bool* reuse) {
    // A token whose first three characters are "api" in any case is consumed; any other token goes
    // on to the version step, so the api part may be left out.
    if (strncmpi(token, "api", 3) != 0) *reuse = true;
    return oErrNone;
}

oErr decode_step_api_version(const char* token, _operation_tokens* tokens, bool*) {
    const size_t length = std::strlen(token);
    if (length > kApiVersionMax) {
        REPORT_ERROR(tokens->errorText, "API Version token exceeded maximum length (given %zu, maximum %u)",
                     length, static_cast<unsigned>(kApiVersionMax));
        return oErrParam;
    }
    store(tokens->apiVersion, token);
    return oErrNone;
}

oErr decode_step_service(const char* token, _operation_tokens* tokens, bool*) {
    const size_t length = std::strlen(token);
    if (length > kServiceMax) {
        REPORT_ERROR(tokens->errorText, "API Service token exceeded maximum length (given %zu, maximum %u)",
                     length, static_cast<unsigned>(kServiceMax));
        return oErrParam;
    }
    store(tokens->service, token);
    return oErrNone;
}

oErr decode_step_serial_number(const char* token, _operation_tokens* tokens, bool* reuse) {
    // An over-long token is dropped; one without a leading hex digit is no serial number at all.
    if (std::strlen(token) > kSerialNumberMax) return oErrNone;
    if (reads_digit(token, 16))
        store(tokens->serialNumber, token);
    else
        *reuse = true;
    return oErrNone;
}

oErr decode_step_entity_class(const char* token, _operation_tokens* tokens, bool*) {
    const size_t length = std::strlen(token);
    if (length > kEntityClassMax) {
        REPORT_ERROR(tokens->errorText, "Entity Class token exceeded maximum length (given %zu, maximum %u)",
                     length, static_cast<unsigned>(kEntityClassMax));
        return oErrParam;
    }
    store(tokens->entityClass, token);
    return oErrNone;
}

oErr decode_step_entity_index(const char* token, _operation_tokens* tokens, bool* reuse) {
    // The index must fit its two characters and start with a decimal digit. Otherwise "0" is
    // recorded and the token goes on to the function step, so "port/enabled" addresses entity 0.
    if (std::strlen(token) <= kIndexMax && reads_digit(token, 10)) {
        store(tokens->index, token);
    } else {
        store(tokens->index, "0");
        *reuse = true;
    }
    return oErrNone;
}

oErr decode_step_function(const char* token, _operation_tokens* tokens, bool*) {
    const size_t length = std::strlen(token);
    if (length > kFunctionMax) {
        REPORT_ERROR(tokens->errorText, "Function token exceeded maximum length (given %zu, maximum %u)",
                     length, static_cast<unsigned>(kFunctionMax));
        return oErrParam;
    }
    store(tokens->function, token);
    return oErrNone;
}

oErr decode_step_extra_args(const char* token, _operation_tokens* tokens, bool*) {
    const size_t length = std::strlen(token);
    if (length > kExtraArgMax) {
        REPORT_ERROR(tokens->errorText, "Extra argument exceeded maximum length (given %zu, maximum %u)",
                     length, static_cast<unsigned>(kExtraArgMax));
        return oErrParam;
    }
    // Every later token lands in this step, so this check is what bounds them: a fifth argument
    // fails with oErrIndexRange.
    if (tokens->extraArgCount >= kExtraArgSlots) {
        REPORT_ERROR(tokens->errorText, "Too many extra arguments given.");
        return oErrIndexRange;
    }
    store(tokens->extraArgs[tokens->extraArgCount], token);
    ++tokens->extraArgCount;
    return oErrNone;
}

constexpr decoder_t kDecoders[kExtraArgsStep + 1] = {
    decode_step_api_endpoint, decode_step_api_version,  decode_step_service,  decode_step_serial_number,
    decode_step_entity_class, decode_step_entity_index, decode_step_function, decode_step_extra_args,
};

template <size_t N> void terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

// strtoull skips leading white space and accepts a minus sign, negating the result; this finds
// that sign the same way, so the caller can tell a negated value from a large one.
bool starts_with_minus(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return *text == '-';
}

} // namespace

oErr url_path_to_tokens(const char* path, _operation_tokens* tokens) {
    if (tokens == nullptr) return oErrParam;
    std::memset(tokens, 0, sizeof *tokens);

    char buffer[kPathBufferSize];
    // Paths of 2048 characters or more are cut to 2047. A null path parses as empty and so fails
    // the field count below.
    const size_t length = path != nullptr ? strnlen(path, kPathBufferSize - 1) : 0;
    if (length > 0) std::memcpy(buffer, path, length);
    buffer[length] = '\0';

    char* position = nullptr;
    char* next = buffer;
    char* token = nullptr;
    bool reuse = false;
    int step = 0;
    for (;;) {
        if (!reuse) {
            // strtok_r writes NULs into buffer and skips empty tokens, so a leading or doubled
            // slash adds no step. next is nulled so that later calls continue the same string.
            token = strtok_r(next, "/", &position);
            next = nullptr;
            if (token == nullptr) break;
        } else {
            reuse = false;
        }
        std::printf("Token %s, Step %d\n", token, step);
        const oErr result = kDecoders[step](token, tokens, &reuse);
        if (result != oErrNone) return result;
        if (step < kExtraArgsStep) ++step;
    }

    // Reaching step 7 means the function step ran. Example "/v1/helixwork/port/enabled": 0 hands
    // on "v1", 1 takes "v1", 2 "helixwork", 3 hands on "port" (no hex digit), 4 "port", 5 hands on
    // with index "0", 6 "enabled", ending at 7. "/v1/helixwork" ends at 3 and fails.
    if (step != kExtraArgsStep) {
        REPORT_ERROR(tokens->errorText, "Invalid number of fields specified.");
        return oErrParam;
    }
    return oErrNone;
}

oErr tokens_to_function_data(const _operation_tokens* tokens, _operation_data* data) {
    if (tokens == nullptr || data == nullptr) return oErrParam;
    std::memset(data, 0, sizeof *data);

    // Work on a copy whose texts are sure to end within their fields, whoever filled the record.
    _operation_tokens t = *tokens;
    terminate(t.apiVersion);
    terminate(t.service);
    terminate(t.serialNumber);
    terminate(t.entityClass);
    terminate(t.index);
    terminate(t.function);
    for (auto& arg : t.extraArgs)
        terminate(arg);

    if (t.serialNumber[0] != '\0') {
        // A serial number that does not fit 32 bits, or a negative one, would name another device.
        char* end = nullptr;
        const unsigned long long value = std::strtoull(t.serialNumber, &end, 16);
        const bool negative = starts_with_minus(t.serialNumber);
        // For a minus-signed number strtoull returns its negation modulo 2^64, and subtracting
        // from 0 recovers the size. "-1" reads as 2^64 - 1 and gives magnitude 1, which is
        // rejected; "-0" gives 0, which passes.
        const unsigned long long magnitude = negative ? 0 - value : value;
        // This is stored before the check, so the error text shows the 32-bit value the token
        // would have become. E.g. "100000000" shows 00000000 and is rejected as above UINT32_MAX.
        data->serialNumber = static_cast<uint32_t>(value);
        if (end == t.serialNumber || magnitude > UINT32_MAX || (negative && magnitude != 0)) {
            REPORT_ERROR(data->errorText, "Serial Number is not a hex number: %s -> %08X", t.serialNumber,
                         static_cast<unsigned>(data->serialNumber));
            return oErrParam;
        }
    }

    {
        char* end = nullptr;
        // The field holds at most two characters, so value lies between -9 and 99 before the range
        // check; "32" fails with oErrIndexRange.
        const long value = std::strtol(t.index, &end, 10);
        if (end == t.index) {
            REPORT_ERROR(data->errorText, "Entity Index is not a number: %s", t.index);
            return oErrParam;
        }
        // The packet carries 5 bits of index: a larger one would reach another entity.
        if (value < 0 || value > static_cast<long>(kRestUeiMaxEntityIndex)) {
            REPORT_ERROR(data->errorText, "Entity Index is out of range: %s (maximum %u)", t.index,
                         kRestUeiMaxEntityIndex);
            return oErrIndexRange;
        }
        data->index = static_cast<uint8_t>(value);
    }

    const cmdClass_t* entityClass = nullptr;
    for (const cmdClass_t* row = cmdLOOKUP; row->name != nullptr; ++row) {
        if (names_match(row->name, t.entityClass)) {
            entityClass = row;
            break;
        }
    }
    if (entityClass == nullptr) {
        REPORT_ERROR(data->errorText, "Invalid Entity Class: %s", t.entityClass);
        return oErrParam;
    }
    data->command = entityClass->command;

    const cmdFunction_t* function = nullptr;
    // Functions are searched only within the matched class, so one function name can map to
    // different codes in different classes.
    for (const cmdFunction_t* row = entityClass->functions; row->name != nullptr; ++row) {
        if (names_match(row->name, t.function)) {
            function = row;
            break;
        }
    }
    if (function == nullptr) {
        REPORT_ERROR(data->errorText, "Invalid Function: %s::%s", t.entityClass, t.function);
        return oErrParam;
    }
    data->option = static_cast<uint8_t>(function->option);
    data->valueType = function->valueType;
    data->access = function->access;

    // The count must equal the function row's exactly: too few and too many both give
    // oErrIndexRange.
    if (t.extraArgCount < function->extraArgCount) {
        REPORT_ERROR(data->errorText, "Too few arguments given for function %s (given %d, expected %d)",
                     function->name, static_cast<int>(t.extraArgCount),
                     static_cast<int>(function->extraArgCount));
        return oErrIndexRange;
    }
    if (t.extraArgCount > function->extraArgCount) {
        REPORT_ERROR(data->errorText, "Too many arguments given for function %s (given %d, expected %d)",
                     function->name, static_cast<int>(t.extraArgCount),
                     static_cast<int>(function->extraArgCount));
        return oErrIndexRange;
    }
    data->extraArgCount = function->extraArgCount;
    for (uint8_t i = 0; i < data->extraArgCount; ++i) {
        char* end = nullptr;
        // Decimal only. strtol stops at the first non-digit, so "12x" reads as 12; only a token
        // with no leading number is refused.
        const long value = std::strtol(t.extraArgs[i], &end, 10);
        if (end == t.extraArgs[i]) {
            REPORT_ERROR(data->errorText, "Extra Argument is not a number: %s", t.extraArgs[i]);
            return oErrParam;
        }
        data->extraArgs[i] = static_cast<uint8_t>(value);
    }
    return oErrNone;
}
