#include "broker/oServer_ZeroMQ.h"

#include "broker/oBrokerPacket.h"
#include "broker/oBrokerSockets.h"
#include "broker/oPacketPool.h"
#include "broker/oReplyQueue.h"
#include "broker/oStreamBatch.h"
#include "broker/oStream_ZeroMQClient.h"
#include "broker/oSyncCommand.h"
#include "discovery/oDiscovery.h"
#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oLinkSpec.h"
#include "discovery/oMulticastResponder.h"
#include "link/oLink.h"
#include "support/oTime.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint16_t kServerCheck = 0x5E4B;
// Status byte of the flush signal on the broker's pipe.
constexpr uint8_t kFlushSignal = 5;

// Between the broker and the synchronous-command actor every request travels as [ticket, packet frame]
// and every part of its answer comes back as [ticket, status] or [ticket, status, packet frame]. The
// broker pairs answers with clients by ticket, so an answer whose client was flushed is dropped instead
// of reaching the next client in line.
enum AnswerStatus : uint8_t {
    kAnswerLast = 0, // the answer's (last) packet: the client's request is done
    kAnswerMore = 1, // a packet of the answer, more follow for the same client
    kNoAnswer = 2,   // no (further) answer came: the client's request is done
};
constexpr int kResponderServeMs = 100;

uint32_t loopbackAddress() {
    return htonl(INADDR_LOOPBACK);
}

} // namespace

struct oServer {
    uint16_t check = kServerCheck;
    uint32_t linkId = 0;
    uint32_t identifier = 0; // the served device's serial number
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interface = 0; // network byte order
    char interfaceText[INET_ADDRSTRLEN] = {};
    bool interfaceSet = false; // CZMQ's process-wide interface was set by this server

    // Broker actor only.
    uint64_t beaconPublishingStart = 0;
    bool beaconPublishing = false;

    zactor_t* broker = nullptr;
    zactor_t* syncCommands = nullptr;
    zactor_t* discovery = nullptr;
    bool discoveryIsBeacon = false;
    // Set by each actor as its last step, so the thread that stops it sees everything it did.
    std::atomic<bool> brokerDone{false};
    std::atomic<bool> syncDone{false};
    std::atomic<bool> discoveryDone{false};

    uint16_t port = 0;
    zsock_t* frontend = nullptr;
    oSocketPair syncPair;   // bound end: broker; connected end: synchronous-command actor
    oSocketPair streamPair; // bound end: broker; connected end: the stream filter
    oStreamBatch batch;     // the device link's reader thread only (under its user-filter mutex)
    bool filterInstalled = false;
    bool started = false; // the whole start-up succeeded

    uint32_t serverAddress = 0; // network byte order: what discovery answers announce
    oPacketPoolList* pools = nullptr;
};

namespace {

bool valid(const oServer* server) {
    return server && server->check == kServerCheck;
}

linkSpec networkSpec(const oServer* server) {
    linkSpec spec;
    oLinkSpec_InitBroker(&spec, server->identifier, server->model.load(), server->serverAddress,
                         server->port);
    return spec;
}

// --- broker actor -----------------------------------------------------------------------------------

struct BrokerState {
    oServer* server = nullptr;
    oReplyQueue replies;
    zlistx_t* subscribers = nullptr;

    ~BrokerState() { zlistx_destroy(&subscribers); }
};

// Sends [identity, content] or, with the client's own ticket, [identity, content, ticket].
void sendToClient(zsock_t* frontend, zframe_t* identity, zframe_t* content,
                  zframe_t* clientTicket = nullptr) {
    // A client that is gone, or one that does not keep up, loses the message; nobody else waits for it.
    if (zframe_send(&identity, frontend, ZFRAME_MORE | ZFRAME_REUSE | ZFRAME_DONTWAIT) != 0) return;
    if (!clientTicket) {
        zframe_send(&content, frontend, ZFRAME_REUSE | ZFRAME_DONTWAIT);
        return;
    }
    zframe_send(&content, frontend, ZFRAME_MORE | ZFRAME_REUSE | ZFRAME_DONTWAIT);
    zframe_send(&clientTicket, frontend, ZFRAME_REUSE | ZFRAME_DONTWAIT);
}

void serveStreamBatch(BrokerState& state) {
    zframe_t* batch = zframe_recv(state.server->streamPair.bound);
    if (!batch) return;
    for (auto* identity = static_cast<zframe_t*>(zlistx_first(state.subscribers)); identity;
         identity = static_cast<zframe_t*>(zlistx_next(state.subscribers)))
        sendToClient(state.server->frontend, identity, batch);
    zframe_destroy(&batch);
}

void serveAnswer(BrokerState& state) {
    zmsg_t* message = zmsg_recv(state.server->syncPair.bound);
    if (!message) return;
    const uint32_t ticket = oBroker_TicketOf(zmsg_first(message));
    zframe_t* status = zmsg_next(message);
    zframe_t* packet = zmsg_next(message);
    // Without its client (flushed) the answer is dropped.
    zframe_t* client = state.replies.clientOf(ticket);
    if (client && status && zframe_size(status) == 1) {
        const uint8_t code = zframe_data(status)[0];
        if (code != kNoAnswer && packet)
            sendToClient(state.server->frontend, client, packet, state.replies.clientTicketOf(ticket));
        if (code != kAnswerMore) state.replies.done(ticket);
    }
    zmsg_destroy(&message);
}

// Passes one packet to the synchronous-command actor under a new ticket; false when it could not be
// queued there.
bool passToDevice(BrokerState& state, const oPacket* packet, uint32_t* ticket) {
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    const uint32_t size = oPacket_ToWire(packet, wire, sizeof wire);
    if (size == 0) return false;
    *ticket = state.replies.newTicket();
    zframe_t* ticketFrame = zframe_new(ticket, sizeof *ticket);
    zframe_t* packetFrame = zframe_new(wire, size);
    bool sent = false;
    zsock_t* actor = state.server->syncPair.bound;
    // Once the first part is queued the rest of the message is too, so only that one may not wait.
    if (ticketFrame && packetFrame && zframe_send(&ticketFrame, actor, ZFRAME_MORE | ZFRAME_DONTWAIT) == 0)
        sent = zframe_send(&packetFrame, actor, 0) == 0;
    zframe_destroy(&ticketFrame);
    zframe_destroy(&packetFrame);
    return sent;
}

void handleStreamEnable(BrokerState& state, zframe_t* identity, const oPacket* packet) {
    if (!oBroker_IsStreamEnable(packet)) return;
    for (auto* known = static_cast<zframe_t*>(zlistx_first(state.subscribers)); known;
         known = static_cast<zframe_t*>(zlistx_next(state.subscribers)))
        if (zframe_eq(known, identity)) return;
    if (zframe_t* copy = zframe_dup(identity)) zlistx_add_end(state.subscribers, copy);
}

void serveFrontend(BrokerState& state) {
    oServer* server = state.server;
    zmsg_t* message = zmsg_recv(server->frontend);
    if (!message) return;
    zframe_t* identity = zmsg_first(message);
    zframe_t* content = zmsg_next(message);
    // A client that numbers its requests sends its ticket behind the packet; it goes back with the answer.
    zframe_t* clientTicket = zmsg_next(message);
    if (clientTicket && zframe_size(clientTicket) != oBROKER_TICKET_SIZE) clientTicket = nullptr;
    oPacket packet;
    if (identity && content && oBroker_FrameToPacket(zframe_data(content), zframe_size(content), &packet)) {
        handleStreamEnable(state, identity, &packet);
        std::vector<oPacket> write;
        uint32_t ticket = 0;
        if (oPacketPool_HandleSetUEIBytes(server->pools, identity, &packet, &write)) {
            // A completed write: its chunks back to back, and one answer, to the last.
            bool sent = false;
            for (const oPacket& chunk : write)
                sent = passToDevice(state, &chunk, &ticket);
            if (sent) state.replies.await(ticket, identity, clientTicket);
        } else if (!oBroker_IsForceRoute(&packet)) {
            // The client waits for an answer only if the request reached the command queue.
            if (passToDevice(state, &packet, &ticket) && !oBroker_NeedsNoAnswer(&packet))
                state.replies.await(ticket, identity, clientTicket);
        }
    }
    zmsg_destroy(&message);
}

void serveBeacon(BrokerState& state) {
    oServer* server = state.server;
    zmsg_t* message = zmsg_recv(server->discovery);
    if (!message) return;
    zframe_t* sender = zmsg_pop(message);
    zframe_t* text = zmsg_pop(message);
    if (server->model.load() != 0 && text && !server->beaconPublishing &&
        zframe_size(text) >= oDISCOVERY_BEACON_REQUEST_SIZE &&
        std::memcmp(zframe_data(text), oDISCOVERY_BEACON_REQUEST, oDISCOVERY_BEACON_REQUEST_SIZE) == 0) {
        const linkSpec spec = networkSpec(server);
        zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof spec, oDISCOVERY_BEACON_INTERVAL_MS);
        server->beaconPublishingStart = oTime_GetMSTicks();
        server->beaconPublishing = true;
    }
    zframe_destroy(&sender);
    zframe_destroy(&text);
    zmsg_destroy(&message);
}

// True when the message ends the broker.
bool servePipe(BrokerState& state, zsock_t* pipe) {
    zmsg_t* message = zmsg_recv(pipe);
    if (!message) return true;
    zframe_t* first = zmsg_first(message);
    const bool flush =
        zmsg_size(message) == 1 && first && zframe_size(first) == 8 && zframe_data(first)[0] == kFlushSignal;
    zmsg_destroy(&message);
    if (!flush) return true;
    state.replies.forgetAll();
    return false;
}

void brokerActor(zsock_t* pipe, void* argument) {
    auto* server = static_cast<oServer*>(argument);
    zsock_signal(pipe, 0);
    BrokerState state;
    state.server = server;
    state.subscribers = zlistx_new();
    // The order of the readers is the order in which ready sockets are served.
    zpoller_t* poller =
        zpoller_new(server->streamPair.bound, server->syncPair.bound, server->frontend, nullptr);
    if (poller && server->discoveryIsBeacon) zpoller_add(poller, server->discovery);
    if (poller) zpoller_add(poller, pipe);
    server->beaconPublishing = false;
    server->beaconPublishingStart = 0;
    const bool ready = poller && state.subscribers;
    if (ready)
        zlistx_set_destructor(state.subscribers, reinterpret_cast<zlistx_destructor_fn*>(zframe_destroy));
    zsock_signal(pipe, ready ? 0 : 1);

    while (ready) {
        void* which = zpoller_wait(poller, oBROKER_ACTOR_WAIT_MS);
        if (!which && zpoller_terminated(poller)) break;
        if (which == server->streamPair.bound)
            serveStreamBatch(state);
        else if (which == server->syncPair.bound)
            serveAnswer(state);
        else if (which == server->frontend)
            serveFrontend(state);
        else if (server->discoveryIsBeacon && which == server->discovery)
            serveBeacon(state);
        else if (which == pipe && servePipe(state, pipe))
            break;
        if (server->beaconPublishing &&
            oTime_GetMSTicks() - server->beaconPublishingStart > oDISCOVERY_BEACON_PUBLISH_MS) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->beaconPublishing = false;
        }
    }
    state.replies.forgetAll();
    zlistx_destroy(&state.subscribers);
    zpoller_destroy(&poller);
    server->brokerDone.store(true, std::memory_order_release);
}

// --- synchronous-command actor ----------------------------------------------------------------------

// Where the packets of one request's answer go: the broker, under the request's ticket.
struct AnswerRoute {
    zsock_t* socket;
    uint32_t ticket;
};

bool sendToBroker(const AnswerRoute& route, AnswerStatus status, const oPacket* packet) {
    zmsg_t* message = zmsg_new();
    if (!message) return false;
    const uint8_t code = status;
    bool made = zmsg_addmem(message, &route.ticket, sizeof route.ticket) == 0 &&
                zmsg_addmem(message, &code, sizeof code) == 0;
    if (made && packet) {
        uint8_t wire[oPACKET_MAX_WIRE_SIZE];
        const uint32_t size = oPacket_ToWire(packet, wire, sizeof wire);
        made = size > 0 && zmsg_addmem(message, wire, size) == 0;
    }
    if (made && zmsg_send(&message, route.socket) == 0) return true;
    zmsg_destroy(&message);
    return false;
}

bool forwardAnswer(const oPacket* packet, bool more, void* reference) {
    return sendToBroker(*static_cast<AnswerRoute*>(reference), more ? kAnswerMore : kAnswerLast, packet);
}

void handleCommand(oServer* server, zsock_t* socket) {
    zmsg_t* message = zmsg_recv(socket);
    if (!message) return;
    const AnswerRoute route{socket, oBroker_TicketOf(zmsg_first(message))};
    zframe_t* frame = zmsg_next(message);
    oPacket request;
    const bool isPacket =
        route.ticket != 0 && frame && oBroker_FrameToPacket(zframe_data(frame), zframe_size(frame), &request);
    zmsg_destroy(&message);
    if (!isPacket) return;
    // Looked up per request: a reset of the device link gives it new FIFOs.
    const uint64_t inFifo = oLink_GetInFifo(server->linkId);
    const uint64_t outFifo = oLink_GetOutFifo(server->linkId);
    AnswerRoute answerRoute = route;
    // Every request that needs an answer ends with its last packet or with the no-answer status.
    if (oSyncCommand_Exchange(inFifo, outFifo, &request, oSYNCCOMMAND_ANSWER_TIMEOUT_MS, forwardAnswer,
                              &answerRoute) == oSyncOutcome::noAnswer)
        sendToBroker(route, kNoAnswer, nullptr);
}

void syncCommandActor(zsock_t* pipe, void* argument) {
    auto* server = static_cast<oServer*>(argument);
    zsock_t* socket = server->syncPair.connected;
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, socket, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    while (poller) {
        void* which = zpoller_wait(poller, oBROKER_ACTOR_WAIT_MS);
        if (which == pipe || (!which && zpoller_terminated(poller))) break;
        if (which == socket) handleCommand(server, socket);
    }
    zpoller_destroy(&poller);
    server->syncDone.store(true, std::memory_order_release);
}

// --- discovery --------------------------------------------------------------------------------------

void multicastResponderActor(zsock_t* pipe, void* argument) {
    auto* server = static_cast<oServer*>(argument);
    // Open before signalling start, so a started server can already be discovered.
    oMulticastResponder* responder = oMulticastResponder_Open();
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    while (poller) {
        // Answers as soon as a request is read (with the model known at that moment); the pipe is
        // checked between short waits.
        if (responder && oMulticastResponder_AwaitRequest(responder, kResponderServeMs) &&
            server->model.load()) {
            const linkSpec spec = networkSpec(server);
            oMulticastResponder_Answer(responder, &spec, sizeof spec);
        }
        if (zpoller_wait(poller, responder ? 0 : kResponderServeMs) || zpoller_terminated(poller)) break;
    }
    zpoller_destroy(&poller);
    oMulticastResponder_Close(&responder);
    server->discoveryDone.store(true, std::memory_order_release);
}

bool createBeacon(oServer* server) {
    // The beacon reads CZMQ's process-wide interface setting while it configures itself.
    oDiscovery_LockInterfaceSetting();
    zsys_set_interface(server->interfaceText);
    server->interfaceSet = true;
    server->discovery = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (server->discovery) {
        zsock_send(server->discovery, "si", "CONFIGURE", static_cast<int>(oDISCOVERY_BEACON_PORT));
        hostname = zstr_recv(server->discovery);
    }
    oDiscovery_UnlockInterfaceSetting();
    if (!server->discovery) return false;
    server->discoveryIsBeacon = true;
    const bool configured = hostname && *hostname;
    in_addr address{};
    if (configured && inet_pton(AF_INET, hostname, &address) == 1) server->serverAddress = address.s_addr;
    zstr_free(&hostname);
    if (!configured) return false;
    zsock_send(server->discovery, "sb", "SUBSCRIBE", oDISCOVERY_BEACON_REQUEST,
               oDISCOVERY_BEACON_REQUEST_SIZE);
    zsock_set_rcvtimeo(server->discovery, 100);
    return true;
}

bool configureInterface(oServer* server) {
    size_t count = 0;
    uint32_t interfaces[oDISCOVERY_MAX_INTERFACES] = {};
    if (!server->localOnly) count = oDiscovery_GetIPv4Interfaces(interfaces, oDISCOVERY_MAX_INTERFACES);
    if (server->localOnly) server->interface = loopbackAddress(); // the only interface it listens on
    if (!server->localOnly && count > 0) {
        if (server->interface == 0 || server->interface == loopbackAddress())
            server->interface = interfaces[0];
        oDiscovery_ConvertIPv4Interface(server->interface, server->interfaceText,
                                        sizeof server->interfaceText);
        return createBeacon(server);
    }
    oDiscovery_ConvertIPv4Interface(server->interface, server->interfaceText, sizeof server->interfaceText);
    server->serverAddress = loopbackAddress();
    return true; // the multicast responder starts once the frontend's port is known
}

bool bindFrontend(oServer* server) {
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend) return false;
    const int port = server->localOnly ? zsock_bind(server->frontend, "tcp://127.0.0.1:*")
                                       : zsock_bind(server->frontend, "tcp://%s:*", server->interfaceText);
    if (port <= 0) return false;
    server->port = static_cast<uint16_t>(port);
    return true;
}

bool streamingPacketFilter(const oPacket* packet, void* reference) {
    return oStreamBatch_Filter(&static_cast<oServer*>(reference)->batch, packet);
}

bool startActor(zactor_t** actor, zactor_fn* function, oServer* server) {
    *actor = zactor_new(function, server);
    return *actor && zsock_wait(*actor) == 0;
}

} // namespace

oServer* oServer_Create(uint32_t linkId, uint32_t interface, bool localOnly) {
    if (linkId == 0 || oLink_GetInFifo(linkId) == 0) return nullptr;
    auto* server = new (std::nothrow) oServer;
    if (!server) return nullptr;
    server->linkId = linkId;
    server->identifier = oLink_GetIdentifier(linkId);
    server->localOnly = localOnly;
    server->interface = interface == 0 ? loopbackAddress() : interface;
    return server;
}

oErr oServer_Start(oServer* server) {
    if (!valid(server)) return oErrParam;
    if (server->started) return oErrNone;
    if (server->pools) return oErrResource; // a failed start leaves its remains for oServer_Destroy
    oBroker_PrepareCZMQ();
    // Everything the actors use exists before they start.
    server->pools = oPacketPoolList_Create();
    if (!server->pools || !configureInterface(server) || !bindFrontend(server)) return oErrResource;
    if (!server->discoveryIsBeacon) {
        server->discovery = zactor_new(multicastResponderActor, server);
        if (!server->discovery) return oErrResource;
    }
    if (!oSocketPair_Open(&server->streamPair, "broker-stream") ||
        !oSocketPair_Open(&server->syncPair, "broker-commands"))
        return oErrResource;
    server->batch.socket = server->streamPair.connected;
    if (!startActor(&server->broker, brokerActor, server) ||
        !startActor(&server->syncCommands, syncCommandActor, server))
        return oErrResource;
    if (oLink_InstallUserPacketFilter(server->linkId, streamingPacketFilter, server) != oErrNone)
        return oErrResource;
    server->filterInstalled = true;
    oLink_DrainPackets(server->linkId, drainAll, nullptr);
    server->started = server->port != 0;
    return server->started ? oErrNone : oErrResource;
}

oErr oServer_GetPort(oServer* server, uint16_t* port) {
    if (!valid(server) || !port) return oErrParam;
    *port = server->port;
    return oErrNone;
}

oErr oServer_GetInterface(oServer* server, uint32_t* interface) {
    if (!valid(server) || !interface) return oErrParam;
    *interface = server->interface;
    return oErrNone;
}

oErr oServer_SetModuleAddress(oServer* server, uint8_t address) {
    if (!valid(server)) return oErrParam;
    server->moduleAddress.store(address);
    return oErrNone;
}

oErr oServer_SetModel(oServer* server, uint8_t model) {
    if (!valid(server)) return oErrParam;
    server->model.store(model);
    return oErrNone;
}

oErr oServer_FlushFIFO(oServer* server) {
    if (!valid(server)) return oErrParam;
    if (server->broker) zsock_signal(server->broker, kFlushSignal);
    return oErrNone;
}

oErr oServer_Destroy(oServer** serverPointer) {
    if (!serverPointer || !valid(*serverPointer)) return oErrParam;
    oServer* server = *serverPointer;
    // The interface setting is process-wide: only a server that set it clears it.
    if (server->interfaceSet) {
        oDiscovery_LockInterfaceSetting();
        zsys_set_interface("");
        oDiscovery_UnlockInterfaceSetting();
    }
    if (server->filterInstalled) oLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
    oBroker_StopActor(&server->syncCommands, server->syncDone);
    oBroker_StopActor(&server->broker, server->brokerDone);
    if (server->discoveryIsBeacon)
        zactor_destroy(&server->discovery);
    else
        oBroker_StopActor(&server->discovery, server->discoveryDone);
    oSocketPair_Destroy(&server->syncPair);
    oSocketPair_Destroy(&server->streamPair);
    zsock_destroy(&server->frontend);
    oPacketPoolList_Destroy(&server->pools);
    server->check = 0;
    delete server;
    *serverPointer = nullptr;
    return oErrNone;
}

const oLinkBrokerOps* oServer_BrokerOps() {
    static const oLinkBrokerOps ops{
        oServer_Create,           oServer_Start,
        oServer_GetPort,          oServer_GetInterface,
        oServer_SetModuleAddress, oServer_SetModel,
        oServer_FlushFIFO,        oServer_Destroy,
        oStream_CreateClient,     oStream_ForgetClientAnswers,
    };
    return &ops;
}

void oServer_RegisterBrokerOps() {
    oLink_SetBrokerOps(oServer_BrokerOps());
}
