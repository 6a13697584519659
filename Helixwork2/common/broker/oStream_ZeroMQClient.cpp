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
#include <vector>

namespace {

static_assert(sizeof(uint64_t) == oBROKER_USER_SIZE);

constexpr int kSendTries = 100;
constexpr uint32_t kSendRetryMs = 1;
// Requests listed at most while their answers may come: the broker queues no more than a thousand
// requests of all its clients, so the oldest of more have long been given up.
constexpr size_t kMaxSent = 1024;
// How long the message of a closing client (it gives up its requests) may take to leave.
constexpr int kClosingLingerMs = 100;

bool valid(const oZeroMQClient* client) {
    return client && client->check == oZEROMQCLIENT_CHECK;
}

// Whether the answer with that ticket is to be read out: its request is listed and not forgotten. The
// requests listed before it are dropped (their answers would have come first), and the frame is noted as
// being read out.
bool takeAnswer(oZeroMQClient* client, uint32_t ticket) {
    std::lock_guard lock(client->ticketLock);
    std::deque<oZeroMQClient::Sent>& sent = client->sent;
    while (!sent.empty() && static_cast<int32_t>(sent.front().ticket - ticket) < 0)
        sent.pop_front();
    if (sent.empty() || sent.front().ticket != ticket || sent.front().forgotten) return false;
    client->readingTicket = ticket;
    client->readingUser = sent.front().user;
    client->readingForgotten = false;
    return true;
}

// Lists a request before it goes, so that its answer always finds it.
void noteSent(oZeroMQClient* client, uint32_t ticket, uint64_t user) {
    std::lock_guard lock(client->ticketLock);
    try {
        client->sent.push_back({ticket, user, false});
    } catch (const std::bad_alloc&) {
        return; // its answer is dropped like a forgotten one
    }
    if (client->sent.size() > kMaxSent) client->sent.pop_front();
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
    void* socket = client->server;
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

// The monitor's events that mean the server cannot be reached: the connection ended, or a connection
// could not be made (the client was made before its broker listened, or after it went). Either way the
// socket would try again only after years (watchForDisconnect).
constexpr int kLossEvents = ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED;

// Reads the monitor's events without waiting (the reader only): true when one was a loss. Each event is
// two frames: the event number (16 bits) with its value (32 bits), then the endpoint.
bool takeDisconnectEvents(oZeroMQClient* client) {
    void* socket = client->monitor;
    bool disconnected = false;
    zmq_msg_t part;
    zmq_msg_init(&part);
    while (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) >= 0) {
        uint16_t number = 0;
        if (zmq_msg_size(&part) >= sizeof number) std::memcpy(&number, zmq_msg_data(&part), sizeof number);
        disconnected = disconnected || (number & kLossEvents) != 0;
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
    zmq_disconnect(client->server, client->endpoint.c_str());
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

// The next message from the server that is to be read out, into the client's frame, without waiting:
// oErrNone; oErrNotReady when none has come (the socket's descriptors then tell of the next one);
// oErrConnection once the server is gone and everything it sent before has been read; oErrIO when the
// socket fails. Empty frames, and answers to requests that were forgotten or are no longer listed, are
// dropped on the way.
oErr nextFromServer(oZeroMQClient* client) {
    for (;;) {
        uint32_t ticket = 0;
        if (client->connectionLost.load(std::memory_order_acquire)) {
            if (const oErr left = takeLeftOver(client, &ticket); left != oErrNone) return left;
        } else {
            Received received;
            {
                std::lock_guard lock(client->serverLock);
                received = receiveFromServer(client, &ticket);
            }
            if (received == Received::Failed) return oErrIO;
            if (received == Received::Nothing) {
                if (!takeDisconnectEvents(client)) return oErrNotReady;
                std::lock_guard lock(client->serverLock);
                keepWhatCameBeforeTheLoss(client);
                continue;
            }
        }
        if (zmq_msg_size(&client->frame) == 0) continue; // holds no byte to read
        // Stream batches carry no ticket.
        if (ticket == 0 || takeAnswer(client, ticket)) return oErrNone;
    }
}

// A send on the server socket takes its pending notifications (under serverLock): a reader waiting on
// its descriptor would miss an answer that came meanwhile, so it is woken.
void wakeReaderIfAnswerWaits(oZeroMQClient* client) {
    if (zsock_events(client->server) & ZMQ_POLLIN) {
        const uint64_t one = 1;
        (void)!write(client->wake, &one, sizeof one);
    }
}

// Tells the broker that the client gave up on the requests with these tickets (none: on all of its
// requests), so that those still waiting there never reach the device. Sent once, without waiting.
void tellGivenUp(oZeroMQClient* client, const uint32_t* tickets, size_t count) {
    std::lock_guard lock(client->serverLock);
    if (client->connectionLost.load(std::memory_order_acquire)) return;
    void* socket = client->server;
    if (count == 0)
        zmq_send(socket, nullptr, 0, ZMQ_DONTWAIT);
    else if (zmq_send(socket, nullptr, 0, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0)
        zmq_send(socket, tickets, count * sizeof *tickets, 0);
    wakeReaderIfAnswerWaits(client);
}

// Sends [packet, ticket, user] on the server socket (under serverLock): the first part is retried a
// bounded number of times, the lock let go between tries; once it is queued the rest is too.
bool sendToServer(oZeroMQClient* client, std::unique_lock<std::mutex>& lock, const uint8_t* data,
                  uint32_t length, uint32_t ticket, uint64_t user) {
    void* socket = client->server;
    bool sent = false;
    for (int attempt = 0; !sent && attempt < kSendTries && !client->connectionLost.load(); ++attempt) {
        sent = zmq_send(socket, data, length, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
        if (!sent && attempt + 1 < kSendTries) {
            lock.unlock();
            oTime_MSSleep(kSendRetryMs);
            lock.lock();
        }
    }
    if (sent) {
        zmq_send(socket, &ticket, sizeof ticket, ZMQ_SNDMORE);
        zmq_send(socket, &user, sizeof user, 0);
    }
    return sent;
}

void releaseClient(oZeroMQClient* client) {
    // ZeroMQ's I/O thread reports the connection's loss to the monitor and waits until the monitor can
    // take it: with the monitor gone, that thread, and every connection of the process, would wait for
    // good. So the server socket stops reporting before the monitor goes.
    if (client->server) zmq_socket_monitor(client->server, nullptr, 0);
    oBroker_CloseSocket(&client->monitor);
    oBroker_CloseSocket(&client->server);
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
        {
            std::lock_guard lock(client->ticketLock);
            client->readingTicket = 0;
            client->readingUser = 0;
            client->readingForgotten = false;
        }
        // Once the broker is gone nothing more can come: what arrived before is still read out, then
        // every read reports the lost connection at once.
        if (const oErr next = nextFromServer(client); next != oErrNone) return next;
        client->position = 0;
        client->size = zmq_msg_size(&client->frame);
        client->holdingFrame = true;
    }
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&client->frame))[client->position++];
    if (client->position >= client->size) client->holdingFrame = false;
    return oErrNone;
}

// Sleeps until the server socket or the monitor may have something, the writer wakes the reader (its
// send took the socket's notification of an answer), the link's wake descriptor becomes readable, or
// the time is up. The reader only, after a get that found nothing.
oErr streamWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client)) return oErrParam;
    // A frame being read out, and answers kept from before a loss, are there without waiting.
    if (client->holdingFrame || client->connectionLost.load(std::memory_order_acquire)) return oErrNone;
    pollfd fds[4] = {{client->serverFd, POLLIN, 0},
                     {client->monitorFd, POLLIN, 0},
                     {client->wake, POLLIN, 0},
                     {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, wakeFd >= 0 ? 4 : 3, static_cast<int>(timeoutMs));
    if (ready < 0) return errno == EINTR ? oErrNone : oErrIO;
    if (ready == 0) return oErrNotReady;
    if (fds[2].revents & POLLIN) oBroker_DrainEventfd(client->wake);
    if (fds[0].revents || fds[1].revents || fds[2].revents) return oErrNone;
    return oErrCancel;
}

bool streamAnswerFor(void* reference, uint64_t* user) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client)) return true;
    std::lock_guard lock(client->ticketLock);
    if (user) *user = client->readingUser;
    return !client->readingForgotten;
}

oErr streamPut(uint8_t, void*) {
    return oErrUnimplemented;
}

oErr streamWrite(const uint8_t* data, uint32_t length, void* reference, oStream* stream) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || (!data && length > 0)) return oErrParam;
    std::unique_lock lock(client->serverLock);
    // A lost server takes nothing more: the packet goes nowhere, and the reads report the loss.
    if (client->connectionLost.load(std::memory_order_acquire)) return oErrNone;
    uint32_t ticket = client->lastTicket.load() + 1;
    if (ticket == 0) ticket = 1;
    client->lastTicket.store(ticket);
    // Listed as sent before it goes, with the user it goes for, so a forget from now on covers its answer.
    const uint64_t user = stream ? stream->writeUser : 0;
    noteSent(client, ticket, user);
    const bool sent = sendToServer(client, lock, data, length, ticket, user);
    wakeReaderIfAnswerWaits(client);
    // A packet that could not be sent is lost: the link must hear of it (unless the loss of the server
    // is what stopped it, which the reads report).
    return sent || client->connectionLost.load() ? oErrNone : oErrWrite;
}

oErr streamDelete(void* reference) {
    auto* client = static_cast<oZeroMQClient*>(reference);
    if (!valid(client) || !client->server) return oErrIO;
    // The broker drops what of this client's still waits there, and the client from its stream
    // subscribers. The message may leave a moment after the socket is closed.
    tellGivenUp(client, nullptr, 0);
    zsock_set_linger(client->server, kClosingLingerMs);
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
    if (zmq_socket_monitor(client->server, endpoint.c_str(), kLossEvents) != 0) return oErrConnection;
    if (!(client->monitor = oBroker_NewSocket(ZMQ_PAIR))) return oErrMemory;
    return oBroker_Connect(client->monitor, endpoint.c_str()) ? oErrNone : oErrConnection;
}

} // namespace

void oStream_ForgetClientAnswers(oStream* stream, uint64_t user) {
    if (!oVALIDSTREAM(stream) || stream->get != streamGet) return;
    auto* client = static_cast<oZeroMQClient*>(stream->reference);
    if (!valid(client)) return;
    std::vector<uint32_t> givenUp;
    {
        std::lock_guard lock(client->ticketLock);
        try {
            for (oZeroMQClient::Sent& request : client->sent) {
                if (request.user != user || request.forgotten) continue;
                givenUp.push_back(request.ticket);
                request.forgotten = true;
            }
        } catch (const std::bad_alloc&) {
            // The requests marked so far are forgotten; the broker hears of none of them.
            givenUp.clear();
        }
        // An answer of the user's being read out answers a request it put before: however late the
        // reader passes it on, it goes nowhere.
        if (client->readingTicket != 0 && client->readingUser == user) client->readingForgotten = true;
    }
    if (!givenUp.empty()) tellGivenUp(client, givenUp.data(), givenUp.size());
}

oErr oStream_CreateClient(uint32_t ip, uint16_t port, oStream** stream) {
    if (!stream) return oErrParam;
    oBroker_PrepareCZMQ();
    auto* client = new (std::nothrow) oZeroMQClient;
    if (!client) return oErrMemory;
    client->frameOpen = zmq_msg_init(&client->frame) == 0;
    oErr result = oErrNone;
    char address[16] = {};
    if (!client->frameOpen || (client->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
        result = oErrResource;
    } else if (!(client->server = oBroker_NewSocket(ZMQ_DEALER))) {
        result = oErrMemory;
    } else if (oErr watched = watchForDisconnect(client); watched != oErrNone) {
        result = watched;
    } else if (oDiscovery_ConvertIPv4Interface(ip, address, sizeof address) == 0) {
        result = oErrConnection;
    } else if (client->endpoint = "tcp://" + std::string(address) + ":" + std::to_string(port);
               !oBroker_Connect(client->server, client->endpoint.c_str())) {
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
    (*stream)->wait = streamWait;
    (*stream)->answerFor = streamAnswerFor;
    return oErrNone;
}
