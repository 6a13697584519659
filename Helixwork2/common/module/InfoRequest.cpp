/*
 * Builds the data bytes of the info requests (command byte, request kind, then the arguments in
 * order) and checks a reply by comparing its echoed bytes with the request before taking the one
 * result byte that follows them.
 */
#include "module/InfoRequest.h"

#include <cstring>

namespace Corvanta::Helixwork {

std::vector<uint8_t> infoHasUEIRequest(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    return {INFO_COMMAND, InfoHasUEI, command, option, index, flags};
}

std::vector<uint8_t> infoClassQuantityRequest(uint8_t classCode) {
    return {INFO_COMMAND, InfoClassQuantity, classCode};
}

std::vector<uint8_t> infoSubClassQuantityRequest(uint8_t classCode, uint8_t subclass) {
    return {INFO_COMMAND, InfoSubClassQuantity, classCode, subclass};
}

std::vector<uint8_t> infoEntityGroupRequest(uint8_t classCode, uint8_t subclass) {
    return {INFO_COMMAND, InfoEntityGroup, classCode, subclass};
}

oErr infoParseReply(const std::vector<uint8_t>& request, const uint8_t* reply, uint8_t replyLength,
                    uint8_t* result) {
    if (reply == nullptr || result == nullptr || request.size() < 3 || request[0] != INFO_COMMAND)
        return oErrParam;
    // A has-UEI reply puts its code where the request had its flags.
    const size_t echoed = request[1] == InfoHasUEI ? request.size() - 1 : request.size();
    // For a class-quantity request {0x49, 4, c}, echoed is 3, so the reply must be 4 bytes long
    // with its first 3 equal to the request, and reply[3] is the result; a 6-byte has-UEI request
    // needs a 6-byte reply whose last byte replaces the flags.
    if (replyLength != echoed + 1 || std::memcmp(reply, request.data(), echoed) != 0) return oErrUnknown;
    *result = reply[echoed];
    return oErrNone;
}

} // namespace Corvanta::Helixwork
