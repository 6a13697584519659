// Feeds arbitrary bytes as a request path through both parser stages and checks what they promise:
// known result codes, terminated texts, and records that only name what the command table holds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "RESTUEIProvider/REST_UEI_Parser.h"

namespace {

template <size_t N> void requireTerminated(const char (&text)[N]) {
    if (memchr(text, '\0', N) == nullptr) __builtin_trap();
}

void requireKnownCode(oErr code) {
    if (code != oErrNone && code != oErrParam && code != oErrIndexRange) __builtin_trap();
}

void requireErrorText(oErr code, const char (&text)[129]) {
    requireTerminated(text);
    if ((code == oErrNone) != (text[0] == '\0')) __builtin_trap();
    if (strlen(text) > 127) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser traces every token; keep the fuzzer's own output readable and fast.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string path(reinterpret_cast<const char*>(bytes), size); // stops at the first NUL in c_str()

    _operation_tokens tokens;
    const oErr tokenCode = url_path_to_tokens(path.c_str(), &tokens);
    requireKnownCode(tokenCode);
    requireErrorText(tokenCode, tokens.errorText);
    if (tokens.extraArgCount > 4) __builtin_trap();
    if (tokenCode != oErrNone) return 0;
    requireTerminated(tokens.apiVersion);
    requireTerminated(tokens.service);
    requireTerminated(tokens.serialNumber);
    requireTerminated(tokens.entityClass);
    requireTerminated(tokens.index);
    requireTerminated(tokens.function);
    if (tokens.function[0] == '\0' || tokens.index[0] == '\0') __builtin_trap();

    _operation_data data;
    const oErr dataCode = tokens_to_function_data(&tokens, &data);
    requireKnownCode(dataCode);
    requireErrorText(dataCode, data.errorText);
    if (dataCode != oErrNone) return 0;

    if (data.index > kRestUeiMaxEntityIndex) __builtin_trap();
    // The record must be exactly one row of the table.
    bool found = false;
    for (const cmdClass_t* c = cmdLOOKUP; c->name != nullptr && !found; ++c) {
        if (c->command != data.command) continue;
        for (const cmdFunction_t* f = c->functions; f->name != nullptr; ++f) {
            if (static_cast<uint8_t>(f->option) == data.option && f->valueType == data.valueType &&
                f->access == data.access && f->extraArgCount == data.extraArgCount) {
                found = true;
                break;
            }
        }
    }
    if (!found) __builtin_trap();
    if (data.extraArgCount != tokens.extraArgCount) __builtin_trap();
    return 0;
}
