#include "broker/oStream_ZeroMQClient.h"

#include "broker/oZeroMQClientInternal.h"
#include "discovery/oDiscovery.h"
#include "support/oTime.h"

#include <new>

namespace {

constexpr int kActorWaitMs = 1000;
constexpr int kSendTries = 100;
constexpr uint32_t kSendRetryMs = 1;

bool valid(const oZeroMQClient* client) {
    return client && client->check == oZEROMQCLIENT_CHECK;
}

// Sends the frame without waiting, retried a bounded number of times; the frame is consumed either way.
bool sendWithRetries(zframe_t** frame, zsock_t* socket) {
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT) == 0) return true;
        oTime_MSSleep(kSendRetryMs);
    }
    zframe_destroy(frame);
    return false;
}

void clientActor(zsock_t* pipe, void* argument) {
    auto* client = static_cast<oZeroMQClient*>(argument);
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, client->server, client->outgoing.connected, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    while (poller) {
        void* which = zpoller_wait(poller, kActorWaitMs);
        if (which == pipe || (!which && zpoller_terminated(poller))) break;
        if (which == client->server) {
            if (zframe_t* frame = zframe_recv(client->server))
                sendWithRetries(&frame, client->incoming.connected);
        } else if (which == client->outgoing.connected) {
            zframe_t* frame = zframe_recv(client->outgoing.connected);
            if (frame && zframe_send(&frame, client->server, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
        }
    }
    zpoller_destroy(&poller);
    client->actorDone.store(true, std::memory_order_release);
}

void releaseClient(oZeroMQClient* client) {
    oZeroMQClient_StopActor(client);
    zpoller_destroy(&client->poller);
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
        if (!zpoller_wait(client->poller, oZEROMQCLIENT_READ_WAIT_MS)) return oErrNotReady;
        client->frame = zframe_recv(client->incoming.bound);
        if (!client->frame) return oErrIO;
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
    zframe_t* frame = zframe_new(data, length);
    if (!frame) return oErrMemory;
    // A packet that could not be handed to the actor is lost: the link must hear of it.
    return sendWithRetries(&frame, client->outgoing.bound) ? oErrNone : oErrWrite;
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

} // namespace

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
    if (result != oErrNone) releaseClient(client);
    return result;
}
