// The broker's queue of waiting clients: answers are paired with clients by ticket, so an answer whose
// client was forgotten reaches nobody, however many clients queued since.

#include "broker/oReplyQueue.h"

#include <gtest/gtest.h>

#include <string>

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
