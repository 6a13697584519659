#include "broker/oServer_ZeroMQ.h"

#include "broker/oBrokerActor.h"
#include "broker/oBrokerPacket.h"
#include "broker/oBrokerSockets.h"
#include "broker/oPacketPool.h"
#include "broker/oReplyQueue.h"
#include "broker/oResponderThread.h"
#include "broker/oStreamBatch.h"
#include "broker/oStreamSubscribers.h"
#include "broker/oStream_ZeroMQClient.h"
#include "broker/oSyncCommand.h"
#include "discovery/oDiscovery.h"
#include "discovery/oDiscoveryProtocol.h"
#include "discovery/oLinkSpec.h"
#include "link/oLink.h"
#include "packet/oPacketFifo.h"
#include "support/oTime.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kServerCheck = 0x5E4B;
// Status byte of the flush signal on the broker's pipe.
constexpr uint8_t kFlushSignal = 5;
// Requests waiting for the device beyond this many are refused (their clients get no answer).
constexpr size_t kMaxQueuedRequests = 1000;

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

    oBrokerActor* broker = nullptr;
    zactor_t* discovery = nullptr; // CZMQ's beacon, for a server that is not local-only
    bool discoveryIsBeacon = false;
    oResponderEntry* responder = nullptr; // a local-only server's slot on the shared multicast responder

    uint16_t port = 0;
    void* frontend = nullptr;
    oSocketPair streamPair; // bound end: broker; connected end: the stream filter
    oStreamBatch batch;     // the device link's reader thread only (under its user-filter mutex)
    bool filterInstalled = false;
    bool started = false; // the whole start-up succeeded

    uint32_t serverAddress = 0; // network byte order: what discovery answers announce
    oPacketPoolList* pools = nullptr;
    std::atomic<size_t> subscriberCount{0}; // written by the broker actor as its list changes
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
//
// The broker passes its clients' requests to the device one at a time, in the order they came, and
// sends every part of each answer to the client of that request alone. Requests are paired with
// clients by ticket, so the answer to a request whose client was flushed is dropped instead of reaching
// the next client in line. While the device works on a request the broker goes on serving its sockets;
// the device link's incoming FIFO wakes it through an eventfd when a packet comes. A client that gives
// up on requests (an empty frame, then the tickets of its own that it gave up, or nothing for all of
// them) has those that still wait taken out of the queue, so they never keep the device busy.

struct QueuedRequest {
    uint32_t ticket;
    // The ticket whose answer the client awaits for this packet: its own, or for a chunk of a byte-array
    // write, the last chunk's.
    uint32_t answerTicket;
    oPacket packet;
};

struct BrokerState {
    oServer* server = nullptr;
    oReplyQueue replies;
    oStreamSubscribers subscribers;
    // Requests waiting for the device, oldest first, and the one at the device.
    std::deque<QueuedRequest> queue;
    oSyncExchange exchange;
    uint32_t exchangeTicket = 0;
    bool exchanging = false;
    // Told of every packet queued on the device link's incoming FIFO (watchedFifo).
    int answerFd = -1;
    uint64_t watchedFifo = 0;

    ~BrokerState() {
        if (watchedFifo) oPacketFifo_Watch(watchedFifo, -1);
        if (answerFd >= 0) close(answerFd);
    }
};

// Sends [identity, content] or, with the client's own ticket, [identity, content, ticket].
void sendToClient(void* frontend, zframe_t* identity, zframe_t* content, zframe_t* clientTicket = nullptr) {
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
    state.subscribers.send(state.server->frontend, batch);
    state.server->subscriberCount = state.subscribers.size();
    zframe_destroy(&batch);
}

// The exchange's sink: each packet of the answer goes to the request's client, unless it was flushed.
bool answerClient(const oPacket* packet, bool, void* reference) {
    auto& state = *static_cast<BrokerState*>(reference);
    zframe_t* client = state.replies.clientOf(state.exchangeTicket);
    if (!client) return true; // the answer is dropped; the device still finishes it
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    const uint32_t size = oPacket_ToWire(packet, wire, sizeof wire);
    zframe_t* frame = size > 0 ? zframe_new(wire, size) : nullptr;
    if (!frame) return false;
    sendToClient(state.server->frontend, client, frame, state.replies.clientTicketOf(state.exchangeTicket));
    zframe_destroy(&frame);
    return true;
}

// Points the answer descriptor at the device link's incoming FIFO (a reset of the link gives it new
// FIFOs, so they are looked up for every request).
void watchIncoming(BrokerState& state, uint64_t inFifo) {
    if (inFifo == state.watchedFifo) return;
    if (state.watchedFifo) oPacketFifo_Watch(state.watchedFifo, -1);
    state.watchedFifo = inFifo != 0 && oPacketFifo_Watch(inFifo, state.answerFd) == oErrNone ? inFifo : 0;
}

// Takes in what the device has answered so far, ends an exchange that is done or overdue, and starts the
// next request whenever the device is free.
void advanceExchanges(BrokerState& state) {
    const uint32_t linkId = state.server->linkId;
    for (;;) {
        if (state.exchanging) {
            // A reset of the link ends the exchange too: its old incoming FIFO is gone.
            const oSyncOutcome outcome = oSyncExchange_Continue(&state.exchange, answerClient, &state);
            if (outcome == oSyncOutcome::waiting) return;
            state.exchanging = false;
            state.replies.done(state.exchangeTicket);
        }
        if (state.queue.empty()) return;
        const QueuedRequest next = state.queue.front();
        state.queue.pop_front();
        const uint64_t inFifo = oLink_GetInFifo(linkId);
        watchIncoming(state, inFifo);
        state.exchangeTicket = next.ticket;
        const oSyncOutcome started = oSyncExchange_Start(&state.exchange, inFifo, oLink_GetOutFifo(linkId),
                                                         &next.packet, oSYNCCOMMAND_ANSWER_TIMEOUT_MS);
        if (started == oSyncOutcome::waiting)
            state.exchanging = true;
        else if (started == oSyncOutcome::noAnswer)
            state.replies.done(next.ticket); // the request could not be queued: its client waits no more
    }
}

// Queues packets for the device, back to back, under new tickets: all of them or, when the queue has no
// room for all, none (a byte-array write reaches the device whole or not at all). The last one's ticket,
// whose answer the client awaits; 0 when nothing was queued.
uint32_t passToDevice(BrokerState& state, const oPacket* packets, size_t count) {
    if (count == 0 || state.queue.size() + count > kMaxQueuedRequests) return 0;
    const size_t queuedBefore = state.queue.size();
    std::vector<uint32_t> tickets;
    try {
        for (size_t i = 0; i < count; ++i)
            tickets.push_back(state.replies.newTicket());
        for (size_t i = 0; i < count; ++i)
            state.queue.push_back({tickets[i], tickets.back(), packets[i]});
    } catch (const std::bad_alloc&) {
        state.queue.resize(std::min(state.queue.size(), queuedBefore));
        return 0;
    }
    return tickets.back();
}

// The client gave up on its requests with the tickets of its own listed in the frame (null: on all of
// its requests). Those still waiting here leave the queue; one the device works on already is finished,
// its answer going nowhere.
void giveUpRequests(BrokerState& state, zframe_t* identity, zframe_t* clientTickets) {
    std::vector<uint32_t> tickets;
    if (!clientTickets) {
        tickets = state.replies.ticketsOf(identity);
        state.subscribers.remove(identity); // the client closes
        state.server->subscriberCount = state.subscribers.size();
    } else {
        const size_t size = zframe_size(clientTickets);
        try {
            for (size_t at = 0; at + oBROKER_TICKET_SIZE <= size; at += oBROKER_TICKET_SIZE)
                if (uint32_t t = state.replies.ticketOf(identity, zframe_data(clientTickets) + at,
                                                        oBROKER_TICKET_SIZE))
                    tickets.push_back(t);
        } catch (const std::bad_alloc&) {
        }
    }
    for (uint32_t ticket : tickets) {
        if (state.exchanging && ticket == state.exchangeTicket) continue;
        std::erase_if(state.queue, [ticket](const QueuedRequest& r) { return r.answerTicket == ticket; });
        state.replies.forget(ticket);
    }
}

void serveFrontend(BrokerState& state) {
    oServer* server = state.server;
    zmsg_t* message = zmsg_recv(server->frontend);
    if (!message) return;
    zframe_t* identity = zmsg_first(message);
    zframe_t* content = zmsg_next(message);
    // A client that numbers its requests sends its ticket behind the packet; it goes back with the answer.
    zframe_t* clientTicket = zmsg_next(message);
    // A client shared by several users names the one behind the request after that.
    zframe_t* clientUser = zmsg_next(message);
    uint64_t user = 0;
    if (clientUser && zframe_size(clientUser) == oBROKER_USER_SIZE)
        std::memcpy(&user, zframe_data(clientUser), sizeof user);
    oPacket packet;
    if (identity && content && zframe_size(content) == 0) {
        giveUpRequests(state, identity, clientTicket);
    } else if (identity && content &&
               oBroker_FrameToPacket(zframe_data(content), zframe_size(content), &packet)) {
        if (clientTicket && zframe_size(clientTicket) != oBROKER_TICKET_SIZE) clientTicket = nullptr;
        state.subscribers.handleStreamControl(identity, &packet);
        server->subscriberCount = state.subscribers.size();
        std::vector<oPacket> write;
        if (oPacketPool_HandleSetUEIBytes(server->pools, identity, user, &packet, &write)) {
            // A completed write: its chunks back to back, and one answer, to the last.
            if (const uint32_t ticket = passToDevice(state, write.data(), write.size()))
                state.replies.await(ticket, identity, clientTicket);
        } else if (!oBroker_IsForceRoute(&packet)) {
            // The client waits for an answer only if the request was queued for the device.
            const uint32_t ticket = passToDevice(state, &packet, 1);
            if (ticket && !oBroker_NeedsNoAnswer(&packet)) state.replies.await(ticket, identity, clientTicket);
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
bool servePipe(BrokerState& state, void* pipe) {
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

// Without a watch on the incoming FIFO (it could not be set up) the broker looks for answers this often.
constexpr long kUnwatchedAnswerPollMs = 5;

// How long the broker may sleep: until the answer in progress is overdue at the latest.
long pollTimeout(const BrokerState& state) {
    if (!state.exchanging) return oBROKER_ACTOR_WAIT_MS;
    const long longest = state.watchedFifo != 0 ? oBROKER_ACTOR_WAIT_MS : kUnwatchedAnswerPollMs;
    const uint64_t now = oTime_GetMSTicks();
    const uint64_t due = state.exchange.deadlineMs;
    return due <= now ? 0 : std::min<long>(longest, static_cast<long>(due - now));
}

void runBroker(void* pipe, oServer* server) {
    BrokerState state;
    state.server = server;
    state.answerFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    server->beaconPublishing = false;
    server->beaconPublishingStart = 0;
    const bool ready = state.answerFd >= 0;
    // Ready sockets are served in this order.
    enum Item { kStream, kAnswers, kFrontend, kPipe, kBeacon };
    zmq_pollitem_t items[] = {
        {server->streamPair.bound, 0, ZMQ_POLLIN, 0},
        {nullptr, state.answerFd, ZMQ_POLLIN, 0},
        {server->frontend, 0, ZMQ_POLLIN, 0},
        {pipe, 0, ZMQ_POLLIN, 0},
        {server->discoveryIsBeacon ? zsock_resolve(server->discovery) : nullptr, 0, ZMQ_POLLIN, 0},
    };
    const int itemCount = server->discoveryIsBeacon ? 5 : 4;
    zsock_signal(pipe, ready ? 0 : 1);

    while (ready) {
        if (zmq_poll(items, itemCount, pollTimeout(state)) < 0) {
            if (errno == EINTR) continue; // a signal for the process, not for the broker
            break;                        // the context is ending
        }
        if (items[kStream].revents & ZMQ_POLLIN) serveStreamBatch(state);
        if (items[kAnswers].revents & ZMQ_POLLIN) oBroker_DrainEventfd(state.answerFd);
        if (items[kFrontend].revents & ZMQ_POLLIN) serveFrontend(state);
        if ((items[kPipe].revents & ZMQ_POLLIN) && servePipe(state, pipe)) break;
        if (itemCount > kBeacon && (items[kBeacon].revents & ZMQ_POLLIN)) serveBeacon(state);
        advanceExchanges(state);
        if (server->beaconPublishing &&
            oTime_GetMSTicks() - server->beaconPublishingStart > oDISCOVERY_BEACON_PUBLISH_MS) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->beaconPublishing = false;
        }
    }
    state.replies.forgetAll();
}

void brokerActor(void* pipe, void* argument) {
    runBroker(pipe, static_cast<oServer*>(argument));
}

// --- discovery --------------------------------------------------------------------------------------

// The shared multicast responder's question: what this server announces, once its model is known.
bool multicastAnswer(void* reference, linkSpec* answer) {
    const auto* server = static_cast<const oServer*>(reference);
    if (server->model.load() == 0) return false;
    *answer = networkSpec(server);
    return true;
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
    server->frontend = oBroker_NewSocket(ZMQ_ROUTER);
    if (!server->frontend) return false;
    // A send to a client that is gone fails instead of vanishing, so stream subscribers that went away
    // are found.
    zsock_set_router_mandatory(server->frontend, 1);
    const int port =
        oBroker_BindTcp(server->frontend, server->localOnly ? loopbackAddress() : server->interface);
    if (port <= 0) return false;
    server->port = static_cast<uint16_t>(port);
    return true;
}

bool streamingPacketFilter(const oPacket* packet, void* reference) {
    return oStreamBatch_Filter(&static_cast<oServer*>(reference)->batch, packet);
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
    // Answered from the start, with the model known at each request. Without a free slot the server
    // still serves its clients; it cannot be discovered by multicast then.
    if (!server->discoveryIsBeacon) server->responder = oResponderThread_Add(multicastAnswer, server);
    if (!oSocketPair_Open(&server->streamPair, "broker-stream")) return oErrResource;
    server->batch.socket = server->streamPair.connected;
    if (!(server->broker = oBrokerActor_Start(brokerActor, server))) return oErrResource;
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
    oBrokerActor_Signal(server->broker, kFlushSignal);
    return oErrNone;
}

size_t oServer_SubscriberCount(oServer* server) {
    return valid(server) ? server->subscriberCount.load() : 0;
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
    oBrokerActor_Stop(&server->broker);
    zactor_destroy(&server->discovery);
    oResponderThread_Remove(&server->responder);
    oSocketPair_Destroy(&server->streamPair);
    oBroker_CloseSocket(&server->frontend);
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
