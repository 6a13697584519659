#pragma once
// The info requests a module answers (command 0x49): whether it has a UEI, how many entities a class
// has, and the subclass count and entity group of a class. A reply repeats the request (without the
// flags of a has-UEI request) and adds one result byte; these functions build the requests and check
// the replies, so the exchange itself stays a plain send and receive.

#include "support/oErr.h"

#include <cstdint>
#include <vector>

namespace Corvanta::Helixwork {

constexpr uint8_t INFO_COMMAND = 0x49;

enum InfoRequestKind : uint8_t {
    InfoHasUEI = 1,
    InfoClassQuantity = 4,
    InfoSubClassQuantity = 5,
    InfoEntityGroup = 6,
};

// The data bytes of a request, command byte first.
std::vector<uint8_t> infoHasUEIRequest(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
std::vector<uint8_t> infoClassQuantityRequest(uint8_t classCode);
std::vector<uint8_t> infoSubClassQuantityRequest(uint8_t classCode, uint8_t subclass);
std::vector<uint8_t> infoEntityGroupRequest(uint8_t classCode, uint8_t subclass);

// Checks a reply (data bytes) against its request and takes the result byte. oErrUnknown, with result
// untouched, for a reply of another length or with other echoed bytes; oErrParam for null pointers or
// a request that is no info request.
oErr infoParseReply(const std::vector<uint8_t>& request, const uint8_t* reply, uint8_t replyLength,
                    uint8_t* result);

} // namespace Corvanta::Helixwork
