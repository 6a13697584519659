#pragma once
// The broker's queue of the clients whose requests await their answers, oldest first. Every request the
// broker queues for the device gets a ticket, and every part of its answer comes back
// with that ticket, so answers are paired with clients by ticket rather than by counting: an answer
// whose client was forgotten (flushed) is dropped instead of reaching the next client in line.
//
// Used by the broker actor only.

#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class oReplyQueue {
public:
    explicit oReplyQueue(uint32_t firstTicket = 1) : next_(firstTicket) {}
    ~oReplyQueue() { forgetAll(); }
    oReplyQueue(const oReplyQueue&) = delete;
    oReplyQueue& operator=(const oReplyQueue&) = delete;

    // A new ticket, never 0 (0 marks a message without one); later tickets count as later across the
    // counter's wrap.
    uint32_t newTicket();
    // Queues a copy of the client's identity for the answer to that ticket; false when it cannot. A client
    // that numbers its requests sends its own ticket frame with each: a copy goes back with every part of
    // the answer, so the client can tell an answer it gave up waiting for from the one it waits for.
    bool await(uint32_t ticket, zframe_t* identity, zframe_t* clientTicket = nullptr);
    // The client that the answer to that ticket goes to (the queue keeps it), or null when that client
    // was forgotten. Answers come in the order of their requests: clients queued before this one get no
    // answer any more and are forgotten.
    zframe_t* clientOf(uint32_t ticket);
    // The client's own ticket frame for the answer to that ticket (found as by clientOf), or null when the
    // client sent none or was forgotten.
    zframe_t* clientTicketOf(uint32_t ticket);
    // The answer to that ticket is complete: its client leaves the queue.
    void done(uint32_t ticket);
    // The ticket under which the client waits for the answer to its request with that ticket of its own
    // (the bytes of its ticket frame), or 0 when it waits for none such.
    uint32_t ticketOf(zframe_t* identity, const void* clientTicket, size_t size) const;
    // The tickets under which the client waits, oldest first.
    std::vector<uint32_t> ticketsOf(zframe_t* identity) const;
    // The client waiting under that ticket gave up: it leaves the queue, wherever it stands.
    void forget(uint32_t ticket);
    // Forgets every waiting client (the flush signal).
    void forgetAll();
    size_t size() const { return waiting_.size(); }

private:
    struct Waiting {
        uint32_t ticket;
        zframe_t* identity;
        zframe_t* clientTicket; // null when the client sent none
    };
    void popFront();

    std::deque<Waiting> waiting_;
    uint32_t next_;
};
