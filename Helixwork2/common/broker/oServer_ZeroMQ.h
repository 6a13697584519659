#pragma once
// The broker server: shares one device link (normally the USB link) with any number of client links.
// It listens on a ZeroMQ ROUTER socket (the frontend), passes the packets of all clients to the device
// strictly one request at a time, routes each answer back to the client that asked, fans stream samples
// out to the clients that enabled streaming (until they disable it or go), keeps multi-packet byte-array
// writes together (queued whole or not at all), drops the requests a client gave up before they reach
// the device, and answers discovery requests once it knows its device's model.
//
// Threads: the broker actor (frontend, the requests' queue to the device link and their answers, reply
// routing, subscribers, write pools), and for a server that is not local-only CZMQ's beacon actor; a
// local-only server is answered for by the process's one multicast responder thread (oResponderThread),
// in a responder slot of its own. The broker never waits for the device: the link's incoming FIFO wakes
// it when a packet comes. The device link's reader thread runs the stream filter.
//
// Clients of the frontend are not authenticated: a local-only server binds the loopback interface only.

#include "link/oLinkBroker.h"
#include "support/oErr.h"

#include <cstddef>
#include <cstdint>

struct oServer;

// A server for the link with that id, or null when no link has that id. interface is IPv4 in network
// byte order (0 means 127.0.0.1). Nothing is opened yet.
oServer* oServer_Create(uint32_t linkId, uint32_t interface, bool localOnly);
// Binds the frontend and the internal pairs, starts the actors and installs the stream filter on the
// device link. oErrParam for null; oErrResource when anything cannot be made (what was made is released
// by oServer_Destroy, and the server cannot be started again). A started server answers oErrNone again.
oErr oServer_Start(oServer* server);
// The frontend's TCP port; the interface (network byte order), after a start the one really used.
oErr oServer_GetPort(oServer* server, uint16_t* port);
oErr oServer_GetInterface(oServer* server, uint32_t* interface);
oErr oServer_SetModuleAddress(oServer* server, uint8_t address);
// A non-zero model enables discovery answers.
oErr oServer_SetModel(oServer* server, uint8_t model);
// Makes the broker forget the clients whose requests still wait for an answer, so answers still on
// their way are dropped instead of reaching the wrong client.
oErr oServer_FlushFIFO(oServer* server);
// How many clients receive the device's stream samples.
size_t oServer_SubscriberCount(oServer* server);
// Stops the actors, removes the filter, closes every socket and frees the server; nulls the pointer.
oErr oServer_Destroy(oServer** server);

// The broker's operations for the link engine (oLink_CreateServer and new client links).
const oLinkBrokerOps* oServer_BrokerOps();
// Registers them with the link engine. Every program that links the broker library has this done as
// it starts; call it again only after oLink_SetBrokerOps replaced them.
void oServer_RegisterBrokerOps();
