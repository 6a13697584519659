#include "broker/oStream_ZeroMQClient.h"

#include "broker/oBrokerSockets.h"
#include "broker/oZeroMQClientInternal.h"
#include "discovery/oDiscovery.h"
#include "support/oTime.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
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

// Whether the answer with that ticket is still awaited: its request went out after the last forget
// (counted across the counter's wrap).
bool awaited(const oZeroMQClient* client, uint32_t ticket) {
    const uint32_t forgotten = client->forgottenThrough.load();
    const uint32_t distance = ticket - forgotten;
    return distance != 0 && distance <= client->lastTicket.load() - forgotten;
}

// Drops the rest of a message whose parts are not wanted; they are all there once its first is.
void discardRest(void* socket, zmq_msg_t* part) {
    while (zmq_msg_more(part) && zmq_msg_recv(part, socket, ZMQ_DONTWAIT) >= 0) {
    }
}

enum class Received { Frame, Nothing, Failed };

// Takes the next message from the server without waiting (under serverLock): its packet frame goes to
// the client's frame, its ticket (0 for none) to ticket. A receive that finds nothing has also taken
// the socket's pending notifications, so the reader may wait on its descriptor afterwards.
Received receiveFromServer(oZeroMQClient* client, uint32_t* ticket) {
    void* socket = zsock_resolve(client->server);
    if (zmq_msg_recv(&client->frame, socket, ZMQ_DONTWAIT) < 0)
        return errno == EAGAIN || errno == EINTR ? Received::Nothing : Received::Failed;
    *ticket = 0;
    if (zmq_msg_more(&client->frame)) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) >= 0 && zmq_msg_size(&part) == oBROKER_TICKET_SIZE)
            std::memcpy(ticket, zmq_msg_data(&part), sizeof *ticket);
        discardRest(socket, &part);
        zmq_msg_close(&part);
    }
    return Received::Frame;
}

// Reads the monitor's events without waiting (the reader only): true when one was the disconnect. Each
// event is two frames: the event number (16 bits) with its value (32 bits), then the endpoint.
bool takeDisconnectEvents(oZeroMQClient* client) {
    void* socket = zsock_resolve(client->monitor);
    bool disconnected = false;
    zmq_msg_t part;
    zmq_msg_init(&part);
    while (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) >= 0) {
        uint16_t number = 0;
        if (zmq_msg_size(&part) >= sizeof number) std::memcpy(&number, zmq_msg_data(&part), sizeof number);
        disconnected = disconnected || number == ZMQ_EVENT_DISCONNECTED;
        discardRest(socket, &part);
    }
    zmq_msg_close(&part);
    return disconnected;
}

// The broker is gone (under serverLock): whatever it sent before is in the socket by the time its loss
// is reported, and is moved aside for the reader; then the socket lets go of the server's address, so
// it never connects again, and the loss is told.
void keepWhatCameBeforeTheLoss(oZeroMQClient* client) {
    uint32_t ticket = 0;
    while (receiveFromServer(client, &ticket) == Received::Frame) {
        const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&client->frame));
        client->leftOver.push_back({std::vector<uint8_t>(data, data + zmq_msg_size(&client->frame)), ticket});
    }
    zmq_disconnect(zsock_resolve(client->server), client->endpoint.c_str());
    client->connectionLost.store(true, std::memory_order_release);
}

// The next answer that came before the loss, into the client's frame; oErrConnection once none is left.
oErr takeLeftOver(oZeroMQClient* client, uint32_t* ticket) {
    if (client->leftOver.empty()) return oErrConnection;
    const oZeroMQClient::Answer& answer = client->leftOver.front();
    zmq_msg_close(&client->frame);
    if (zmq_msg_init_size(&client->frame, answer.content.size()) != 0) {
        zmq_msg_init(&client->frame);
        return oErrMemory;
    }
    if (!answer.content.empty())
        std::memcpy(zmq_msg_data(&client->frame), answer.content.data(), answer.content.size());
    *ticket = answer.ticket;
    client->leftOver.pop_front();
    return oErrNone;
}

// Waits until the server socket or the monitor may have something, the writer wakes the reader, or
// the time is up. True when the link's reader was woken (to stop, say): its read gives up then.
bool awaitActivity(oZeroMQClient* client, int timeoutMs) {
    const int readerWake = client->stream ? client->stream->wakeFd : -1;
    pollfd fds[4] = {{client->serverFd, POLLIN, 0},
                     {client->monitorFd, POLLIN, 0},
                     {client->wake, POLLIN, 0},
                     {readerWake, POLLIN, 0}};
    if (poll(fds, 4, timeoutMs) <= 0) return false;
    if (fds[2].revents & POLLIN) oBroker_DrainEventfd(client->wake);
    if (!(fds[3].revents & POLLIN)) return false;
    oBroker_DrainEventfd(readerWake);
    return true;
}

// The next message from the server into the client's frame, waiting up to waitMs for it: oErrNone with
// its ticket; oErrNotReady when none came; oErrConnection once the server is gone and everything it
// sent before has been read; oErrIO when the socket fails.
oErr nextFromServer(oZeroMQClient* client, int waitMs, uint32_t* ticket) {
    const uint64_t deadline = oTime_GetMSTicks() + static_cast<uint64_t>(waitMs);
    for (;;) {
        if (client->connectionLost.load(std::memory_order_acquire)) return takeLeftOver(client, ticket);
        Received received;
        {
            std::lock_guard lock(client->serverLock);
            received = receiveFromServer(client, ticket);
        }
        if (received == Received::Frame) return oErrNone;
        if (received == Received::Failed) return oErrIO;
        if (takeDisconnectEvents(client)) {
            std::lock_guard lock(client->serverLock);
            keepWhatCameBeforeTheLoss(client);
            continue;
        }
        const uint64_t now = oTime_GetMSTicks();
        if (now >= deadline) return oErrNotReady;
        if (awaitActivity(client, static_cast<int>(deadline - now))) return oErrNotReady;
    }
}

// Sends [packet, ticket] on the server socket (under serverLock): the first part is retried a bounded
// number of times, the lock let go between tries; once it is queued the rest is too.
bool sendToServer(oZeroMQClient* client, std::unique_lock<std::mutex>& lock, const uint8_t* data,
                  uint32_t length, uint32_t ticket) {
    void* socket = zsock_resolve(client->server);
    bool sent = false;
    for (int attempt = 0; !sent && attempt < kSendTries && !client->connectionLost.load(); ++attempt) {
        sent = zmq_send(socket, data, length, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
        if (!sent && attempt + 1 < kSendTries) {
            lock.unlock();
            oTime_MSSleep(kSendRetryMs);
            lock.lock();
        }
    }
    if (sent) zmq_send(socket, &ticket, sizeof ticket, 0);
    return sent;
}

void releaseClient(oZeroMQClient* client) {
    // ZeroMQ's I/O thread reports the connection's loss to the monitor and waits until the monitor can
    // take it: with the monitor gone, that thread, and every connection of the process, would wait for
    // good. So the server socket stops reporting before the monitor goes.
    if (client->server) zmq_socket_monitor(zsock_resolve(client->server), nullptr, 0);
    zsock_destroy(&client->monitor);
    zsock_destroy(&client->server);
    if (client->wake >= 0) close(client->wake);
    if (client->frameOpen) zmq_msg_close(&client->frame);
    client->check = 0;
    delete client;
}

oErr streamGet(uint8_t* byte, void* reference) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || !byte) return oErrParam;
    if (!client->holdingFrame) {
        // The link has passed on whatever the previous frame held before it asks for the next byte.
        client->readingTicket.store(0);
        // Once the broker is gone nothing more can come: what arrived before is still read out, then
        // every read reports the lost connection at once.
        uint32_t ticket = 0;
        if (const oErr next = nextFromServer(client, oZEROMQCLIENT_READ_WAIT_MS, &ticket); next != oErrNone)
            return next;
        if (ticket != 0) {
            // Published before the check, so a forget that comes meanwhile either is seen here or sees
            // this answer being read out and waits for it to reach the link.
            client->readingTicket.store(ticket);
            if (!awaited(client, ticket)) {
                client->readingTicket.store(0);
                return oErrNotReady; // the answer to a request whose requester gave up
            }
        }
        client->position = 0;
        client->size = zmq_msg_size(&client->frame);
        if (client->size == 0) return oErrNotReady; // holds no byte to read
        client->holdingFrame = true;
    }
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&client->frame))[client->position++];
    if (client->position >= client->size) client->holdingFrame = false;
    return oErrNone;
}

oErr streamPut(uint8_t, void*) {
    return oErrUnimplemented;
}

oErr streamWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || (!data && length > 0)) return oErrParam;
    std::unique_lock lock(client->serverLock);
    // A lost server takes nothing more: the packet goes nowhere, and the reads report the loss.
    if (client->connectionLost.load(std::memory_order_acquire)) return oErrNone;
    uint32_t ticket = client->lastTicket.load() + 1;
    if (ticket == 0) ticket = 1;
    // Counted as sent before it goes, so a forget from now on covers its answer.
    client->lastTicket.store(ticket);
    const bool sent = sendToServer(client, lock, data, length, ticket);
    // The send took the socket's pending notifications: a reader waiting on its descriptor would miss
    // an answer that has come meanwhile.
    if (zsock_events(client->server) & ZMQ_POLLIN) {
        const uint64_t one = 1;
        (void)!write(client->wake, &one, sizeof one);
    }
    // A packet that could not be sent is lost: the link must hear of it (unless the loss of the server
    // is what stopped it, which the reads report).
    return sent || client->connectionLost.load() ? oErrNone : oErrWrite;
}

oErr streamDelete(void* reference) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || !client->server) return oErrIO;
    releaseClient(client);
    return oErrNone;
}

// Puts reconnection off on the server DEALER and connects the monitor that reports its disconnect.
oErr watchForDisconnect(oZeroMQClient* client) {
    // Not off altogether: a DEALER that may not reconnect drops its connection's queue the moment it
    // takes in the loss, answers unread and a message half read alike. Put off this long, the queue
    // stays until the reader has moved it aside and disconnected for good.
    zsock_set_reconnect_ivl(client->server, std::numeric_limits<int>::max());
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

oErr oStream_CreateClient(uint32_t ip, uint16_t port, oStream** stream) {
    if (!stream) return oErrParam;
    oDiscovery_PrepareCZMQ();
    auto* client = new (std::nothrow) oZeroMQClient;
    if (!client) return oErrMemory;
    client->frameOpen = zmq_msg_init(&client->frame) == 0;
    oErr result = oErrNone;
    char address[16] = {};
    if (!client->frameOpen || (client->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
        result = oErrResource;
    } else if (!(client->server = zsock_new(ZMQ_DEALER))) {
        result = oErrMemory;
    } else if (oErr watched = watchForDisconnect(client); watched != oErrNone) {
        result = watched;
    } else if (oDiscovery_ConvertIPv4Interface(ip, address, sizeof address) == 0) {
        result = oErrConnection;
    } else if (client->endpoint = "tcp://" + std::string(address) + ":" + std::to_string(port);
               zsock_connect(client->server, "%s", client->endpoint.c_str()) != 0) {
        result = oErrConnection;
    } else if ((client->serverFd = zsock_fd(client->server)) < 0 ||
               (client->monitorFd = zsock_fd(client->monitor)) < 0) {
        result = oErrResource;
    } else if (!(*stream = oStream_Create(streamGet, streamPut, streamWrite, streamDelete, client))) {
        result = oErrResource;
    }
    if (result != oErrNone) {
        releaseClient(client);
        return result;
    }
    // A write queues the message on the server socket, retrying for a tenth of a second at most while
    // that queue is full.
    (*stream)->writeBuffered = true;
    client->stream = *stream;
    return oErrNone;
}
