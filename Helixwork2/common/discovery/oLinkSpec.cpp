/*
 * Manages linkSpec records. Create and Copy allocate whole 128-byte records on the heap, which
 * Destroy frees and nulls. InitBroker overwrites a record the caller owns.
 */
#include "discovery/oLinkSpec.h"

#include <cstdlib>
#include <cstring>

linkSpec* oLinkSpec_Create(linkType type) {
    auto* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
    if (spec) spec->type = type;
    return spec;
}

linkSpec* oLinkSpec_Copy(const linkSpec* spec) {
    if (!spec) return nullptr;
    auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
    if (copy) std::memcpy(copy, spec, sizeof(linkSpec));
    return copy;
}

oErr oLinkSpec_Destroy(linkSpec** spec) {
    if (!spec || !*spec) return oErrParam;
    std::free(*spec);
    *spec = nullptr;
    return oErrNone;
}

oErr oLinkSpec_InitBroker(linkSpec* spec, uint32_t serialNumber, uint8_t model, uint32_t ipAddress,
                          uint16_t port) {
    if (!spec) return oErrParam;
    // The whole record is zeroed first, so the bytes of the port union past the port stay zero, as
    // the raw wire answer expects.
    std::memset(spec, 0, sizeof(linkSpec));
    spec->type = linkTypeOEther;
    spec->serialNumber = serialNumber;
    spec->model = model;
    spec->ipAddress = ipAddress;
    spec->port = port;
    return oErrNone;
}
