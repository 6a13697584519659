// The broker's queue of waiting clients: answers are paired with clients by ticket, so an answer whose
// client was forgotten reaches nobody, however many clients queued since.

#include "broker/oReplyQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string nameOf(zframe_t* identity) {
    return identity ? std::string(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity))
                    : "(nobody)";
}

class ReplyQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        zframe_destroy(&alice_);
        zframe_destroy(&bob_);
    }
    zframe_t* alice_ = zframe_from("alice");
    zframe_t* bob_ = zframe_from("bob");
};

TEST_F(ReplyQueueTest, EachAnswerReachesTheClientOfItsTicketUntilItIsDone) {
    oReplyQueue queue;
    const uint32_t first = queue.newTicket(), second = queue.newTicket();
    ASSERT_TRUE(queue.await(first, alice_));
    ASSERT_TRUE(queue.await(second, bob_));
    // A longer answer: every part goes to Alice until it is done.
    EXPECT_EQ(nameOf(queue.clientOf(first)), "alice");
    EXPECT_EQ(nameOf(queue.clientOf(first)), "alice");
    EXPECT_EQ(nameOf(queue.clientOf(second)), "bob") << "Alice's answer was not done";
    EXPECT_EQ(queue.size(), 1u) << "a client whose answer can no longer come is forgotten";
    queue.done(second);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.clientOf(first), nullptr);
}

TEST_F(ReplyQueueTest, AnAnswerWhoseClientWasForgottenReachesNobody) {
    oReplyQueue queue;
    const uint32_t flushed = queue.newTicket();
    ASSERT_TRUE(queue.await(flushed, alice_));
    queue.forgetAll();
    // Bob asks after the flush, while Alice's answer is still on its way.
    const uint32_t next = queue.newTicket();
    ASSERT_TRUE(queue.await(next, bob_));
    EXPECT_EQ(queue.clientOf(flushed), nullptr) << "the flushed answer would reach Bob";
    queue.done(flushed);
    EXPECT_EQ(nameOf(queue.clientOf(next)), "bob");
}

// A client that gives up on some of its requests is found by the tickets of its own it sent with them,
// and leaves the queue for those wherever it stands; other clients, and its other requests, stay.
TEST_F(ReplyQueueTest, AClientGivesUpRequestsByItsOwnTickets) {
    oReplyQueue queue;
    const uint32_t own[] = {7, 8};
    zframe_t* ownTickets[] = {zframe_new(&own[0], sizeof own[0]), zframe_new(&own[1], sizeof own[1])};
    const uint32_t a1 = queue.newTicket(), b = queue.newTicket(), a2 = queue.newTicket();
    ASSERT_TRUE(queue.await(a1, alice_, ownTickets[0]));
    ASSERT_TRUE(queue.await(b, bob_, ownTickets[0])); // Bob numbers his requests his own way
    ASSERT_TRUE(queue.await(a2, alice_, ownTickets[1]));
    EXPECT_EQ(queue.ticketOf(alice_, &own[1], sizeof own[1]), a2);
    EXPECT_EQ(queue.ticketOf(alice_, &own[0], sizeof own[0]), a1) << "not Bob's request of the same number";
    EXPECT_EQ(queue.ticketOf(bob_, &own[1], sizeof own[1]), 0u);
    EXPECT_EQ(queue.ticketsOf(alice_), (std::vector<uint32_t>{a1, a2}));

    queue.forget(a2);
    EXPECT_EQ(queue.ticketOf(alice_, &own[1], sizeof own[1]), 0u);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(nameOf(queue.clientOf(a1)), "alice");
    queue.done(a1);
    EXPECT_EQ(nameOf(queue.clientOf(b)), "bob");
    EXPECT_EQ(queue.clientOf(a2), nullptr) << "a request given up gets no answer";
    for (zframe_t*& frame : ownTickets)
        zframe_destroy(&frame);
}

TEST_F(ReplyQueueTest, TicketsStayInOrderAcrossTheWrapAndAreNeverZero) {
    oReplyQueue queue(0xFFFFFFFEu);
    const uint32_t tickets[] = {queue.newTicket(), queue.newTicket(), queue.newTicket()};
    EXPECT_EQ(tickets[1], 0xFFFFFFFFu);
    EXPECT_EQ(tickets[2], 1u);
    ASSERT_TRUE(queue.await(tickets[0], alice_));
    ASSERT_TRUE(queue.await(tickets[2], bob_));
    EXPECT_EQ(nameOf(queue.clientOf(tickets[2])), "bob");
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_FALSE(queue.await(0, alice_));
    EXPECT_EQ(queue.clientOf(0), nullptr);
}

} // namespace
