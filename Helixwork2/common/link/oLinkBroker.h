#pragma once
// The link engine's view of the broker server and its client stream. The broker builds on the link
// engine (it serves a USB link and installs its packet filter there), so the engine reaches it only
// through these operations, which the broker registers. Until it does, oLink_CreateServer and new
// client links (oLink_CreateClient with reference 0) fail.

#include "stream/oStream.h"
#include "support/oErr.h"

#include <cstdint>

struct oServer; // the broker's own record

struct oLinkBrokerOps {
    // A server for the USB link with that id; interface is IPv4 in network byte order (0: loopback).
    oServer* (*create)(uint32_t linkId, uint32_t interface, bool localOnly);
    oErr (*start)(oServer* server);
    oErr (*getPort)(oServer* server, uint16_t* port);
    oErr (*getInterface)(oServer* server, uint32_t* interface);
    oErr (*setModuleAddress)(oServer* server, uint8_t address);
    oErr (*setModel)(oServer* server, uint8_t model);
    // Makes the broker forget the identities of requests still waiting for an answer.
    oErr (*flushFIFO)(oServer* server);
    // Stops and frees the server; nulls the pointer.
    oErr (*destroy)(oServer** server);
    // A client stream to the broker at address:port (address in network byte order).
    oErr (*createClientStream)(uint32_t address, uint16_t port, oStream** stream);
    // A user of the client link (oLink_CurrentUser) gave up waiting: answers to every request the client
    // stream has sent for that user so far are dropped when they arrive, one being read out included
    // (the stream's answerFor reports it given up), and the broker is told to send those still waiting
    // there to nobody. May be null.
    void (*forgetAnswers)(oStream* stream, uint64_t user);
};

// Registers the broker's operations (copied); null removes them. Call before creating servers or
// client links, never while one is being created.
void oLink_SetBrokerOps(const oLinkBrokerOps* ops);
