#pragma once
// Link specifier: the fixed 128-byte description of one reachable device, from which a link of the
// right kind is made. Brokers send it raw (host byte order) as their discovery answer, so its layout
// must never change.

#include "discovery/oLinkType.h"
#include "support/oErr.h"

#include <cstddef>
#include <cstdint>

struct linkSpec {
    linkType type;
    uint32_t serialNumber;
    uint32_t module;             // module address of the device, 0 until learnt
    uint32_t router;             // module address of the routing module, 0 for none
    uint32_t routerSerialNumber; // 0 for none
    uint32_t model;
    union {
        uint32_t ipAddress; // network byte order; a USB specifier repeats its serial number here
        uint32_t baudRate;  // serial links
    };
    union {
        uint32_t port;        // TCP port in the low 16 bits; the rest of the record stays zero
        char devicePath[100]; // serial links: the device path runs to the end of the record
    };
};

static_assert(sizeof(linkSpec) == 128, "linkSpec travels raw on the wire");
static_assert(offsetof(linkSpec, model) == 20 && offsetof(linkSpec, ipAddress) == 24 &&
              offsetof(linkSpec, port) == 28 && offsetof(linkSpec, devicePath) == 28);

constexpr size_t oLINKSPEC_SIZE = sizeof(linkSpec);

// A new zero-filled specifier of the given type, or null when memory is exhausted.
linkSpec* oLinkSpec_Create(linkType type);

// A new copy of spec, or null when spec is null or memory is exhausted.
linkSpec* oLinkSpec_Copy(const linkSpec* spec);

// Frees the specifier and nulls the caller's pointer. A null specifier gives oErrParam.
oErr oLinkSpec_Destroy(linkSpec** spec);

// Fills spec with the specifier a device broker announces: type network client, the device's serial
// number and model, and the broker's IPv4 address (network byte order) and TCP port. Everything else
// is zero. A null spec gives oErrParam.
oErr oLinkSpec_InitBroker(linkSpec* spec, uint32_t serialNumber, uint8_t model, uint32_t ipAddress,
                          uint16_t port);
