// The generic stream operations over a scripted transport.
#include "stream/oStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A transport whose get answers come from a script and whose output is recorded.
struct ScriptedTransport {
    // Scripted get answers are consumed front first. Each pairs a result with the byte written to
    // *byte, and an empty script answers oErrNotReady.
    std::deque<std::pair<oErr, uint8_t>> gets;
    std::vector<std::string> calls; // "put:x" or "write:xyz"
    // Every byte accepted by put or write, in order.
    std::string output;
    // When this is not oErrNone, put returns it and records nothing.
    oErr putResult = oErrNone;
    // Counts del calls. Each call returns deleteResult.
    int deletes = 0;
    oErr deleteResult = oErrNone;

    void feed(const std::string& bytes) {
        for (char c : bytes)
            gets.emplace_back(oErrNone, static_cast<uint8_t>(c));
    }
    // Queues a non-data answer, carrying byte 0.
    void feed(oErr result) { gets.emplace_back(result, 0); }

    // The byte is stored even for a scripted failure, so callers must look at the result first.
    static oErr get(uint8_t* byte, void* reference) {
        auto& t = *static_cast<ScriptedTransport*>(reference);
        if (t.gets.empty()) return oErrNotReady;
        auto [result, value] = t.gets.front();
        t.gets.pop_front();
        *byte = value;
        return result;
    }
    static oErr put(uint8_t byte, void* reference) {
        auto& t = *static_cast<ScriptedTransport*>(reference);
        if (t.putResult != oErrNone) return t.putResult;
        t.calls.push_back("put:" + std::string(1, static_cast<char>(byte)));
        t.output.push_back(static_cast<char>(byte));
        return oErrNone;
    }
    // The trailing oStream* argument is ignored.
    static oErr write(const uint8_t* data, uint32_t length, void* reference, oStream*) {
        auto& t = *static_cast<ScriptedTransport*>(reference);
        const std::string block(reinterpret_cast<const char*>(data), length);
        t.calls.push_back("write:" + block);
        t.output += block;
        return oErrNone;
    }
    static oErr del(void* reference) {
        auto& t = *static_cast<ScriptedTransport*>(reference);
        t.deletes++;
        return t.deleteResult;
    }
};

class StreamTest : public testing::Test {
protected:
    void SetUp() override {
        // The fixture's stream has all four operations, and each receives &transport as its
        // reference.
        stream = oStream_Create(ScriptedTransport::get, ScriptedTransport::put, ScriptedTransport::write,
                                ScriptedTransport::del, &transport);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override {
        // A test that destroys the stream itself leaves it null, so it is not destroyed twice.
        if (stream != nullptr) oStream_Destroy(&stream);
    }
    // Reads n bytes into a fresh zero-filled buffer and checks the result. The buffer is returned
    // whatever the outcome, so a test can inspect what a failed read left.
    std::string read(uint32_t n, oErr expected) {
        std::string buffer(n, '\0');
        EXPECT_EQ(oStream_Read(stream, reinterpret_cast<uint8_t*>(buffer.data()), n), expected);
        return buffer;
    }
    ScriptedTransport transport;
    oStream* stream = nullptr;
};

TEST_F(StreamTest, ReadIsAllOrNothing) {
    // The 2-byte read gets A, then meets not-ready. It must leave the buffer untouched and keep A
    // for later, as the "AB" read below shows.
    transport.feed("A");
    transport.feed(oErrNotReady);
    std::string buffer = "xx";
    EXPECT_EQ(oStream_Read(stream, reinterpret_cast<uint8_t*>(buffer.data()), 2), oErrNotReady);
    EXPECT_EQ(buffer, "xx");
    transport.feed("BC");
    EXPECT_EQ(read(2, oErrNone), "AB");
    EXPECT_EQ(read(1, oErrNone), "C");
}

TEST_F(StreamTest, PushedBackBytesSurviveManyRoundsAndGrowTheRing) {
    std::string expected;
    // The 1500 bytes are a to z, repeated.
    for (int i = 0; i < 1500; ++i)
        expected.push_back(static_cast<char>('a' + i % 26));
    // Each round brings a few more bytes but never enough: everything so far goes back, in order.
    size_t fed = 0;
    while (fed < expected.size()) {
        // Fed in rounds of 97 bytes: 15 full rounds make 1455 bytes, and a 16th round brings the
        // last 45. Each failing read must push every byte taken so far back, in order.
        const size_t more = std::min<size_t>(97, expected.size() - fed);
        transport.feed(expected.substr(fed, more));
        fed += more;
        // The last round is not read here. The final read takes all 1500 bytes at once.
        if (fed < expected.size()) read(static_cast<uint32_t>(expected.size()), oErrNotReady);
    }
    EXPECT_EQ(read(static_cast<uint32_t>(expected.size()), oErrNone), expected);
    // Reads the stream's own ringCapacity field. At least 1536 shows the ring grew past the 1500
    // bytes it had to hold.
    EXPECT_GE(stream->ringCapacity, 1536u);
}

TEST_F(StreamTest, ReadStopsAtEndOfDataOrFailure) {
    transport.feed("AB");
    transport.feed(oErrEOF);
    // End of data after two of the four bytes returns oErrEOF, and the two bytes stay in the
    // buffer.
    const std::string partial = read(4, oErrEOF);
    EXPECT_EQ(partial.substr(0, 2), "AB");

    transport.feed("C");
    transport.feed(oErrIO);
    // D stays in the script behind the failure, so the read after the failure gets it.
    transport.feed("D");
    read(2, oErrIO);
    // The failed read's bytes are gone; the next read continues on the transport.
    EXPECT_EQ(read(1, oErrNone), "D");
}

TEST_F(StreamTest, RejectsBadStreamsAndMissingOperations) {
    uint8_t buffer[4];
    // A null stream or null buffer gives oErrParam.
    EXPECT_EQ(oStream_Read(nullptr, buffer, 1), oErrParam);
    EXPECT_EQ(oStream_Read(stream, nullptr, 1), oErrParam);
    EXPECT_EQ(oStream_Write(stream, nullptr, 1), oErrParam);
    // A stream with no operations can still be created, but every operation on it answers
    // oErrMode. Flush fails either way round: as a source without get, or as a destination without
    // put or write.
    oStream* bare = oStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(oStream_Read(bare, buffer, 1), oErrMode);
    EXPECT_EQ(oStream_Write(bare, buffer, 1), oErrMode);
    EXPECT_EQ(oStream_Flush(bare, stream), oErrMode);
    EXPECT_EQ(oStream_Flush(stream, bare), oErrMode);
    EXPECT_EQ(oStream_Destroy(&bare), oErrNone);
    EXPECT_EQ(bare, nullptr);
    // A zero-initialised oStream that oStream_Create did not make is rejected with oErrParam, yet
    // the pointer is still set to null.
    oStream dead{};
    oStream* deadPointer = &dead;
    EXPECT_EQ(oStream_Destroy(&deadPointer), oErrParam);
    EXPECT_EQ(deadPointer, nullptr);
}

TEST_F(StreamTest, DestroyReleasesTheTransportOnce) {
    // Destroy passes on the transport's delete result and calls del exactly once.
    transport.deleteResult = oErrIO;
    EXPECT_EQ(oStream_Destroy(&stream), oErrIO);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(transport.deletes, 1);
}

// Each case gives which of put and write the stream has, the bytes written, and the expected
// result and call record.
struct WriteCase {
    const char* name;
    bool hasPut;
    bool hasWrite;
    std::string data;
    oErr result;
    std::vector<std::string> calls;
};

class StreamWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(StreamWriteTest, ChoosesPutOrWrite) {
    const WriteCase& c = GetParam();
    ScriptedTransport transport;
    // get and del are null here, since writing needs only put or write.
    oStream* stream = oStream_Create(nullptr, c.hasPut ? ScriptedTransport::put : nullptr,
                                     c.hasWrite ? ScriptedTransport::write : nullptr, nullptr, &transport);
    EXPECT_EQ(oStream_Write(stream, reinterpret_cast<const uint8_t*>(c.data.data()),
                            static_cast<uint32_t>(c.data.size())),
              c.result);
    EXPECT_EQ(transport.calls, c.calls);
    oStream_Destroy(&stream);
}

// One byte goes through put, and longer data through write. Each falls back to the other when it
// is missing, and a block without write becomes one put per byte. With neither, the result is
// oErrMode and nothing is called.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWriteTest,
    testing::Values(WriteCase{"OneByteGoesThroughPut", true, true, "x", oErrNone, {"put:x"}},
                    WriteCase{"BlockGoesThroughWrite", true, true, "xyz", oErrNone, {"write:xyz"}},
                    WriteCase{"OneByteWithoutPut", false, true, "x", oErrNone, {"write:x"}},
                    WriteCase{"BlockWithoutWrite", true, false, "xy", oErrNone, {"put:x", "put:y"}},
                    WriteCase{"Neither", false, false, "xy", oErrMode, {}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(StreamTest, PutFailureEndsAByteByByteWrite) {
    oStream* putOnly = oStream_Create(nullptr, ScriptedTransport::put, nullptr, nullptr, &transport);
    transport.putResult = oErrIO;
    const uint8_t data[3] = {1, 2, 3};
    // The first put fails, so no further byte is tried and its code comes back unchanged. calls
    // stays empty because a failing put records nothing.
    EXPECT_EQ(oStream_Write(putOnly, data, 3), oErrIO);
    EXPECT_TRUE(transport.calls.empty());
    oStream_Destroy(&putOnly);
}

TEST_F(StreamTest, FlushCopiesUntilTheSourceEnds) {
    ScriptedTransport sink;
    // The destination has only put, so flushed bytes reach the sink one at a time.
    oStream* destination = oStream_Create(nullptr, ScriptedTransport::put, nullptr, nullptr, &sink);
    transport.feed("hello");
    transport.feed(oErrEOF);
    // End of data ends the flush with oErrNone, not oErrEOF.
    EXPECT_EQ(oStream_Flush(stream, destination), oErrNone);
    EXPECT_EQ(sink.output, "hello");

    transport.feed("ab");
    transport.feed(oErrIO);
    // A source failure is returned, but the bytes got before it ("ab") were already written.
    EXPECT_EQ(oStream_Flush(stream, destination), oErrIO);
    EXPECT_EQ(sink.output, "helloab");

    transport.feed("c");
    sink.putResult = oErrWrite;
    // A destination failure is returned as well.
    EXPECT_EQ(oStream_Flush(stream, destination), oErrWrite);
    oStream_Destroy(&destination);
}

struct RecordCase {
    const char* name;
    std::string input; // followed by end of data
    std::string delimiter;
    // Both the buffer size and the largest record a read may return.
    uint32_t capacity;
    std::vector<std::pair<oErr, std::string>> records; // successive reads
};

class StreamRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(StreamRecordTest, ReadsRecords) {
    const RecordCase& c = GetParam();
    ScriptedTransport transport;
    transport.feed(c.input);
    transport.feed(oErrEOF);
    oStream* stream = oStream_Create(ScriptedTransport::get, nullptr, nullptr, nullptr, &transport);
    for (size_t i = 0; i < c.records.size(); ++i) {
        std::string buffer(c.capacity, '\0');
        // count starts at 999 so a stale value would be noticed. It is only checked on success.
        uint32_t count = 999;
        const oErr result = oStream_ReadRecord(
            stream, reinterpret_cast<uint8_t*>(buffer.data()), &count, c.capacity,
            reinterpret_cast<const uint8_t*>(c.delimiter.data()), static_cast<uint32_t>(c.delimiter.size()));
        EXPECT_EQ(result, c.records[i].first) << "record " << i;
        if (result == oErrNone) {
            EXPECT_EQ(buffer.substr(0, count), c.records[i].second) << "record " << i;
        }
    }
    oStream_Destroy(&stream);
}

// A trailing delimiter leaves a final read that gives oErrEOF, and end of data also ends a last
// record that has no delimiter. A capacity of 4 splits "abcdef" into "abcd" and then "ef", with
// the comma ending the second record. A lone '\r' is data for a "\r\n" delimiter, including one
// trailing at the end. Empty input gives oErrEOF straight away.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRecordTest,
    testing::Values(
        RecordCase{"Comma", "abc,de,", ",", 16, {{oErrNone, "abc"}, {oErrNone, "de"}, {oErrEOF, ""}}},
        RecordCase{"LastRecordWithoutDelimiter", "abc,de", ",", 16, {{oErrNone, "abc"}, {oErrNone, "de"}}},
        RecordCase{"EmptyRecords", ",,x", ",", 16, {{oErrNone, ""}, {oErrNone, ""}, {oErrNone, "x"}}},
        RecordCase{"CapacityEndsTheRecord", "abcdef,", ",", 4, {{oErrNone, "abcd"}, {oErrNone, "ef"}}},
        RecordCase{"TwoByteDelimiter", "a\rb\r\ncd\r\n", "\r\n", 16, {{oErrNone, "a\rb"}, {oErrNone, "cd"}}},
        RecordCase{"PartialDelimiterAtTheEnd", "ab\r", "\r\n", 16, {{oErrNone, "ab\r"}}},
        RecordCase{"NoDataAtAll", "", ",", 16, {{oErrEOF, ""}}}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// Running dry gives oErrNotReady and pushes "ab" back. The next call finds "abc", consumes the
// comma and leaves "d" for a plain read.
TEST_F(StreamTest, RecordReadThatRunsDryPushesBack) {
    transport.feed("ab");
    char buffer[16];
    EXPECT_EQ(oStream_ReadCStringRecord(stream, buffer, sizeof buffer, ","), oErrNotReady);
    transport.feed("c,d");
    EXPECT_EQ(oStream_ReadCStringRecord(stream, buffer, sizeof buffer, ","), oErrNone);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(read(1, oErrNone), "d");
}

TEST_F(StreamTest, CStringHelpers) {
    EXPECT_EQ(oStream_WriteCStringRecord(stream, "ab", ","), oErrNone);
    // The text is written first, then the delimiter, then a terminating zero.
    EXPECT_EQ(transport.output, std::string("ab,\0", 4));
    transport.output.clear();
    EXPECT_EQ(oStream_WriteCString(stream, "hi"), oErrNone);
    EXPECT_EQ(transport.output, std::string("hi\0", 3));
    // A null delimiter gives oErrParam.
    EXPECT_EQ(oStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>("x"), 1, nullptr, 1), oErrParam);
    EXPECT_EQ(oStream_WriteCStringRecord(stream, "x", ""), oErrNone); // the delimiter's zero is still written

    // Two zero-terminated strings, 18 bytes in all.
    transport.feed(std::string("hello\0toolongtext\0", 18));
    char buffer[8];
    // The read stops at the zero, which is consumed.
    EXPECT_EQ(oStream_ReadCString(stream, buffer, sizeof buffer), oErrNone);
    EXPECT_STREQ(buffer, "hello");
    // A size of 6 allows 5 bytes, "toolo". The rest of that string stays, and the next read
    // returns "ngtext" up to its zero.
    EXPECT_EQ(oStream_ReadCString(stream, buffer, 6), oErrNone);
    EXPECT_STREQ(buffer, "toolo"); // at most size - 1 bytes
    EXPECT_EQ(oStream_ReadCString(stream, buffer, sizeof buffer), oErrNone);
    EXPECT_STREQ(buffer, "ngtext");
    // A size of zero leaves no room for the terminator, so the result is oErrParam. An empty
    // delimiter is refused for record reads, unlike the write above.
    EXPECT_EQ(oStream_ReadCString(stream, buffer, 0), oErrParam);
    EXPECT_EQ(oStream_ReadCStringRecord(stream, buffer, sizeof buffer, ""), oErrParam);
}

} // namespace
