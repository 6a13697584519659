#include "broker/oStream_ZeroMQClient.h"

#include "broker/oZeroMQClientInternal.h"
#include "discovery/oDiscovery.h"
#include "support/oTime.h"

#include <cstring>
#include <new>
#include <string>

namespace {

constexpr int kSendTries = 100;
constexpr uint32_t kSendRetryMs = 1;
// How long a forget waits at most for the reader to pass on an answer it is reading out.
constexpr int kForgetWaitTries = 100;
constexpr uint32_t kForgetWaitMs = 1;

bool valid(const oZeroMQClient* client) {
    return client && client->check == oZEROMQCLIENT_CHECK;
}

// Sends the message's frames as one message without waiting, the first retried a bounded number of
// times (once it is queued, the rest is too); the message is consumed either way.
bool sendWithRetries(zmsg_t** message, zsock_t* socket, int tries = kSendTries) {
    zframe_t* frame = zmsg_pop(*message);
    bool sent = false;
    for (int attempt = 0; frame && !sent && attempt < tries; ++attempt) {
        const int more = zmsg_size(*message) > 0 ? ZFRAME_MORE : 0;
        sent = zframe_send(&frame, socket, more | ZFRAME_DONTWAIT) == 0;
        if (!sent && attempt + 1 < tries) oTime_MSSleep(kSendRetryMs);
    }
    zframe_destroy(&frame);
    while (sent && (frame = zmsg_pop(*message))) {
        const int more = zmsg_size(*message) > 0 ? ZFRAME_MORE : 0;
        zframe_send(&frame, socket, more);
        zframe_destroy(&frame);
    }
    zmsg_destroy(message);
    return sent;
}

void forwardFromServer(oZeroMQClient* client) {
    if (zmsg_t* message = zmsg_recv(client->server)) sendWithRetries(&message, client->incoming.connected);
}

// Whether the answer with that ticket is still awaited: its request went out after the last forget
// (counted across the counter's wrap).
bool awaited(const oZeroMQClient* client, uint32_t ticket) {
    const uint32_t forgotten = client->forgottenThrough.load();
    const uint32_t distance = ticket - forgotten;
    return distance != 0 && distance <= client->lastTicket.load() - forgotten;
}

// True for the monitor's disconnect event. Each event is two frames: the event number (16 bits) with
// its value (32 bits), then the endpoint.
bool isDisconnectEvent(zsock_t* monitor) {
    zmsg_t* event = zmsg_recv(monitor);
    if (!event) return false;
    zframe_t* first = zmsg_first(event);
    uint16_t number = 0;
    if (first && zframe_size(first) >= sizeof number) std::memcpy(&number, zframe_data(first), sizeof number);
    zmsg_destroy(&event);
    return number == ZMQ_EVENT_DISCONNECTED;
}

void clientActor(zsock_t* pipe, void* argument) {
    auto* client = static_cast<oZeroMQClient*>(argument);
    zsock_signal(pipe, 0);
    zpoller_t* poller =
        zpoller_new(pipe, client->server, client->outgoing.connected, client->monitor, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    while (poller) {
        void* which = zpoller_wait(poller, oBROKER_ACTOR_WAIT_MS);
        if (which == pipe || (!which && zpoller_terminated(poller))) break;
        if (which == client->server) {
            forwardFromServer(client);
        } else if (which == client->monitor) {
            if (isDisconnectEvent(client->monitor)) {
                // What the broker sent before it went still reaches the reader, ahead of the loss.
                while (zsock_events(client->server) & ZMQ_POLLIN)
                    forwardFromServer(client);
                client->connectionLost.store(true, std::memory_order_release);
            }
        } else if (which == client->outgoing.connected) {
            if (zmsg_t* message = zmsg_recv(client->outgoing.connected))
                sendWithRetries(&message, client->server, 1);
        }
    }
    zpoller_destroy(&poller);
    client->actorDone.store(true, std::memory_order_release);
}

void releaseClient(oZeroMQClient* client) {
    oZeroMQClient_StopActor(client);
    zpoller_destroy(&client->poller);
    // ZeroMQ's I/O thread reports the connection's loss to the monitor and waits until the monitor can
    // take it: with the monitor gone, that thread, and every connection of the process, would wait for
    // good. So the server socket stops reporting before the monitor goes.
    if (client->server) zmq_socket_monitor(zsock_resolve(client->server), nullptr, 0);
    zsock_destroy(&client->monitor);
    zsock_destroy(&client->server);
    zsock_destroy(&client->incoming.bound);
    zsock_destroy(&client->outgoing.bound);
    zsock_destroy(&client->incoming.connected);
    zsock_destroy(&client->outgoing.connected);
    zframe_destroy(&client->frame);
    client->check = 0;
    delete client;
}

oErr streamGet(uint8_t* byte, void* reference) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || !byte) return oErrParam;
    if (!client->frame) {
        // The link has passed on whatever the previous frame held before it asks for the next byte.
        client->readingTicket.store(0);
        // Once the broker is gone nothing more can come: what arrived before is still read out, then
        // every read reports the lost connection at once.
        const bool lost = client->connectionLost.load(std::memory_order_acquire);
        if (!zpoller_wait(client->poller, lost ? 0 : oZEROMQCLIENT_READ_WAIT_MS))
            return lost || client->connectionLost.load(std::memory_order_acquire) ? oErrConnection
                                                                                  : oErrNotReady;
        zmsg_t* message = zmsg_recv(client->incoming.bound);
        if (!message) return oErrIO;
        client->frame = zmsg_pop(message);
        zframe_t* ticketFrame = zmsg_pop(message);
        const uint32_t ticket = oBroker_TicketOf(ticketFrame);
        zframe_destroy(&ticketFrame);
        zmsg_destroy(&message);
        if (!client->frame) return oErrNotReady;
        if (ticket != 0) {
            // Published before the check, so a forget that comes meanwhile either is seen here or sees
            // this answer being read out and waits for it to reach the link.
            client->readingTicket.store(ticket);
            if (!awaited(client, ticket)) {
                zframe_destroy(&client->frame);
                client->readingTicket.store(0);
                return oErrNotReady; // the answer to a request whose requester gave up
            }
        }
        client->position = 0;
        client->size = zframe_size(client->frame);
        if (client->size == 0) { // holds no byte to read
            zframe_destroy(&client->frame);
            return oErrNotReady;
        }
    }
    *byte = zframe_data(client->frame)[client->position++];
    if (client->position >= client->size) zframe_destroy(&client->frame);
    return oErrNone;
}

oErr streamPut(uint8_t, void*) {
    return oErrUnimplemented;
}

oErr streamWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || (!data && length > 0)) return oErrParam;
    uint32_t ticket = client->lastTicket.load() + 1;
    if (ticket == 0) ticket = 1;
    zmsg_t* message = zmsg_new();
    if (!message || zmsg_addmem(message, data, length) != 0 ||
        zmsg_addmem(message, &ticket, sizeof ticket) != 0) {
        zmsg_destroy(&message);
        return oErrMemory;
    }
    // Counted as sent before it goes, so a forget from now on covers its answer.
    client->lastTicket.store(ticket);
    // A packet that could not be handed to the actor is lost: the link must hear of it.
    return sendWithRetries(&message, client->outgoing.bound) ? oErrNone : oErrWrite;
}

oErr streamDelete(void* reference) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || !client->server) return oErrIO;
    releaseClient(client);
    return oErrNone;
}

// Maps a pair that could not be opened to its result.
oErr pairFailure(const oSocketPair& pair) {
    return pair.bound && pair.connected ? oErrConnection : oErrMemory;
}

// Turns reconnection off on the server DEALER and connects the monitor that reports its disconnect.
oErr watchForDisconnect(oZeroMQClient* client) {
    zsock_set_reconnect_ivl(client->server, -1);
    const std::string endpoint = oBroker_UniqueEndpoint("client-monitor");
    if (zmq_socket_monitor(zsock_resolve(client->server), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
        return oErrConnection;
    if (!(client->monitor = zsock_new(ZMQ_PAIR))) return oErrMemory;
    return zsock_connect(client->monitor, "%s", endpoint.c_str()) == 0 ? oErrNone : oErrConnection;
}

} // namespace

void oStream_ForgetClientAnswers(oStream* stream) {
    if (!oVALIDSTREAM(stream) || stream->get != streamGet) return;
    auto* client = static_cast<oZeroMQClient*>(stream->reference);
    if (!valid(client)) return;
    client->forgottenThrough.store(client->lastTicket.load());
    for (int i = 0; i < kForgetWaitTries; ++i) {
        const uint32_t reading = client->readingTicket.load();
        if (reading == 0 || awaited(client, reading)) return;
        oTime_MSSleep(kForgetWaitMs);
    }
}

void oZeroMQClient_StopActor(oZeroMQClient* client) {
    if (client) oBroker_StopActor(&client->actor, client->actorDone);
}

oErr oStream_CreateClient(uint32_t ip, uint16_t port, oStream** stream) {
    if (!stream) return oErrParam;
    oDiscovery_PrepareCZMQ();
    auto* client = new (std::nothrow) oZeroMQClient;
    if (!client) return oErrMemory;
    oErr result = oErrNone;
    char address[16] = {};
    if (!oSocketPair_Open(&client->outgoing, "client-out")) {
        result = pairFailure(client->outgoing);
    } else if (!oSocketPair_Open(&client->incoming, "client-in")) {
        result = pairFailure(client->incoming);
    } else if (!(client->server = zsock_new(ZMQ_DEALER))) {
        result = oErrMemory;
    } else if (oErr watched = watchForDisconnect(client); watched != oErrNone) {
        result = watched;
    } else if (oDiscovery_ConvertIPv4Interface(ip, address, sizeof address) == 0 ||
               zsock_connect(client->server, "tcp://%s:%u", address, static_cast<unsigned>(port)) != 0) {
        result = oErrConnection;
    } else if (!(client->poller = zpoller_new(client->incoming.bound, nullptr))) {
        result = oErrMemory;
    } else if (!(client->actor = zactor_new(clientActor, client)) || zsock_wait(client->actor) != 0) {
        result = oErrResource;
    } else if (!(*stream = oStream_Create(streamGet, streamPut, streamWrite, streamDelete, client))) {
        result = oErrResource;
    }
    if (result != oErrNone) {
        releaseClient(client);
        return result;
    }
    // A write queues the message for the actor, retrying for a few milliseconds at most while the
    // queue is full.
    (*stream)->writeBuffered = true;
    return oErrNone;
}
