/*
 * Keeps the clients awaiting device answers in a deque ordered by ticket. Each entry owns copies
 * of the client's identity frame and, optionally, its ticket frame. Tickets come from a 32-bit
 * counter that skips 0. clientOf drops every entry older than the ticket it is asked for, using a
 * wrap-aware comparison, so clients whose answers never came leave the queue. popFront and forget
 * destroy the frames an entry owns.
 */
#include "broker/oReplyQueue.h"

#include <cstring>
#include <new>

namespace {

// Wrap-aware order: for a=0xFFFFFFFF and b=1, a-b is 0xFFFFFFFE, which is -2 as int32, so a counts
// as before b.
bool before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

} // namespace

uint32_t oReplyQueue::newTicket() {
    // After the counter wraps: 0xFFFFFFFF is handed out, next_ becomes 0, and the next call moves
    // it to 1.
    if (next_ == 0) ++next_;
    return next_++;
}

bool oReplyQueue::await(uint32_t ticket, zframe_t* identity, zframe_t* clientTicket) {
    if (ticket == 0 || !identity) return false;
    zframe_t* copy = zframe_dup(identity);
    zframe_t* ticketCopy = clientTicket ? zframe_dup(clientTicket) : nullptr;
    // On any failed copy both copies are destroyed, so nothing is queued half-made.
    if (!copy || (clientTicket && !ticketCopy)) {
        zframe_destroy(&copy);
        zframe_destroy(&ticketCopy);
        return false;
    }
    try {
        waiting_.push_back({ticket, copy, ticketCopy});
    } catch (const std::bad_alloc&) {
        zframe_destroy(&copy);
        zframe_destroy(&ticketCopy);
        return false;
    }
    return true;
}

zframe_t* oReplyQueue::clientOf(uint32_t ticket) {
    if (ticket == 0) return nullptr;
    // With tickets 5, 6 and 7 waiting, asking for 7 pops 5 and 6 and returns 7's identity. Asking
    // for 4 pops nothing and returns null.
    while (!waiting_.empty() && before(waiting_.front().ticket, ticket))
        popFront();
    return !waiting_.empty() && waiting_.front().ticket == ticket ? waiting_.front().identity : nullptr;
}

zframe_t* oReplyQueue::clientTicketOf(uint32_t ticket) {
    // Relies on clientOf leaving the matching entry at the front.
    return clientOf(ticket) ? waiting_.front().clientTicket : nullptr;
}

void oReplyQueue::done(uint32_t ticket) {
    // Pops only when the front matches after the stale entries are gone.
    if (clientOf(ticket)) popFront();
}

uint32_t oReplyQueue::ticketOf(zframe_t* identity, const void* clientTicket, size_t size) const {
    for (const Waiting& waiting : waiting_) {
        // Entries without a client ticket never match.
        if (waiting.clientTicket && zframe_size(waiting.clientTicket) == size &&
            std::memcmp(zframe_data(waiting.clientTicket), clientTicket, size) == 0 &&
            zframe_eq(waiting.identity, identity))
            return waiting.ticket;
    }
    return 0;
}

std::vector<uint32_t> oReplyQueue::ticketsOf(zframe_t* identity) const {
    std::vector<uint32_t> tickets;
    try {
        for (const Waiting& waiting : waiting_)
            if (zframe_eq(waiting.identity, identity)) tickets.push_back(waiting.ticket);
    } catch (const std::bad_alloc&) {
    }
    return tickets;
}

void oReplyQueue::forget(uint32_t ticket) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->ticket != ticket) continue;
        zframe_destroy(&it->identity);
        zframe_destroy(&it->clientTicket);
        // Only the first entry with that ticket is removed, from anywhere in the deque.
        waiting_.erase(it);
        return;
    }
}

void oReplyQueue::forgetAll() {
    while (!waiting_.empty())
        popFront();
}

void oReplyQueue::popFront() {
    zframe_destroy(&waiting_.front().identity);
    zframe_destroy(&waiting_.front().clientTicket);
    waiting_.pop_front();
}
