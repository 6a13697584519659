/*
 * Checks the packet log, which stores tagged records up to the capacity given at creation and
 * evicts older records to make room for new ones. oPacketLog_Get removes records oldest first: it
 * takes the buffer size in length and returns the record's size there. readAll drains the log this
 * way, so each test sees only the records that survived.
 */
#include "packet/oPacketLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct LogDeleter {
    void operator()(oPacketLog* log) const { oPacketLog_Destroy(&log); }
};
using LogPtr = std::unique_ptr<oPacketLog, LogDeleter>;

// Counts up from first and wraps past 255 in the cast, so bytes(3, 3) is {3, 4, 5}.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

struct Record {
    uint8_t tag;
    std::vector<uint8_t> data;
};

// Get removes each record it returns, so this loop empties the log. length is reset to 255 on each
// pass because Get overwrites it with the record's size. Any result other than oErrNone ends the
// loop.
std::vector<Record> readAll(oPacketLog* log) {
    std::vector<Record> records;
    for (;;) {
        uint8_t tag = 0;
        uint32_t length = 255;
        std::vector<uint8_t> buffer(255);
        if (oPacketLog_Get(log, &tag, &length, buffer.data()) != oErrNone) break;
        buffer.resize(length);
        records.push_back({tag, buffer});
    }
    return records;
}

TEST(PacketLog, KeepsRecordsInOrder) {
    LogPtr log(oPacketLog_Create(64));
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(oPacketLog_Put(log.get(), 1, 2, bytes(2, 10).data()), oErrNone);
    ASSERT_EQ(oPacketLog_Put(log.get(), 2, 5, bytes(5, 20).data()), oErrNone);
    // Data may be null when its length is 0.
    ASSERT_EQ(oPacketLog_Put(log.get(), 1, 0, nullptr), oErrNone);
    const auto records = readAll(log.get());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].tag, 1);
    EXPECT_EQ(records[0].data, bytes(2, 10));
    EXPECT_EQ(records[1].tag, 2);
    EXPECT_EQ(records[1].data, bytes(5, 20));
    EXPECT_TRUE(records[2].data.empty());
    uint8_t tag;
    uint32_t length = 10;
    EXPECT_EQ(oPacketLog_Get(log.get(), &tag, &length, nullptr), oErrNotFound);
}

TEST(PacketLog, LargestRecordEvictsOlderOnesAndTooLargeIsRefused) {
    LogPtr log(oPacketLog_Create(16));
    ASSERT_EQ(oPacketLog_Put(log.get(), 1, 3, bytes(3, 0).data()), oErrNone);
    ASSERT_EQ(oPacketLog_Put(log.get(), 2, 3, bytes(3, 3).data()), oErrNone);
    // With capacity 16 this is the largest record accepted, and storing it evicts both 3-byte
    // records.
    ASSERT_EQ(oPacketLog_Put(log.get(), 1, 13, bytes(13, 40).data()), oErrNone);
    // A record one byte larger is refused with oErrOverrun rather than evicting anything.
    EXPECT_EQ(oPacketLog_Put(log.get(), 1, 14, bytes(14, 0).data()), oErrOverrun);
    ASSERT_EQ(oPacketLog_Put(log.get(), 2, 13, bytes(13, 80).data()), oErrNone);
    const auto records = readAll(log.get());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].tag, 2);
    EXPECT_EQ(records[0].data, bytes(13, 80));
}

TEST(PacketLog, WrapsAroundTheRingManyTimes) {
    // Lengths cycle from 0 to 8 against a capacity of 37, so records wrap past the ring's end at
    // varying offsets.
    LogPtr log(oPacketLog_Create(37));
    for (int round = 0; round < 200; ++round) {
        const auto data = bytes(static_cast<size_t>(round % 9), static_cast<uint8_t>(round));
        ASSERT_EQ(oPacketLog_Put(log.get(), static_cast<uint8_t>(round), static_cast<uint32_t>(data.size()),
                                 data.data()),
                  oErrNone);
        if (round % 3 == 0) {
            // The newest record survives every eviction.
            auto records = readAll(log.get());
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back().tag, static_cast<uint8_t>(round));
            EXPECT_EQ(records.back().data, data);
        }
    }
}

TEST(PacketLog, SmallCapacityKeepsTheRecord) {
    LogPtr log(oPacketLog_Create(32));
    ASSERT_EQ(oPacketLog_Put(log.get(), 7, 6, bytes(6, 1).data()), oErrNone);
    uint8_t tag = 0;
    uint32_t length = 5;
    uint8_t buffer[8] = {};
    // A buffer that is too small gives oErrOverrun with the needed length and the tag, and the
    // record stays in the log for the retry.
    EXPECT_EQ(oPacketLog_Get(log.get(), &tag, &length, buffer), oErrOverrun);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(tag, 7);
    length = sizeof buffer;
    ASSERT_EQ(oPacketLog_Get(log.get(), &tag, &length, buffer), oErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), bytes(6, 1));
}

TEST(PacketLog, RejectsBadArguments) {
    LogPtr log(oPacketLog_Create(300));
    // A null log, or a nonzero length with null data, is refused.
    EXPECT_EQ(oPacketLog_Put(nullptr, 1, 0, nullptr), oErrParam);
    EXPECT_EQ(oPacketLog_Put(log.get(), 1, 3, nullptr), oErrParam);
    // The length byte of a record cannot describe more than 255 bytes.
    std::vector<uint8_t> big(256);
    EXPECT_EQ(oPacketLog_Put(log.get(), 1, 256, big.data()), oErrParam);
    EXPECT_TRUE(readAll(log.get()).empty());
    oPacketLog* none = nullptr;
    // Destroying a null log pointer succeeds, unlike oPacket_Destroy, which refuses it.
    EXPECT_EQ(oPacketLog_Destroy(&none), oErrNone);
}

} // namespace
