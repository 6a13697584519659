/*
 * Checks the JSON that a transaction envelope is written as. It covers how an Error's code and
 * message appear, a full golden envelope, the absence of developer notes, and where a write
 * request's body and an error response are placed. Output is parsed back with rapidjson and
 * compared by value, so spacing matters only in the golden text.
 */
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include "software-common/DataAdapters/EncodeAdapters.h"

#include <boost/variant.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

namespace EnvelopeTestRecords {
struct DeviceList {
    std::vector<int> corvantaDevices;
};
} // namespace EnvelopeTestRecords

// The fusion adaptation makes the struct serializable, and its field name becomes the JSON key.
BOOST_FUSION_ADAPT_STRUCT(EnvelopeTestRecords::DeviceList, corvantaDevices)

namespace {

using namespace EndpointBinder::V1;
using Corvanta::DataAdapters::AsJsonifiedString;
using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<char>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>,
                               rapidjson::CrtAllocator>;
using WriteResponse = boost::variant<Error, EmptyStruct>;

// A parse error is reported, but the test goes on with the document as parsed.
Document parse(const std::string& text) {
    Document d;
    d.Parse(text.c_str());
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

TEST(EnvelopeJsonTest, ErrorCodeIsWrittenByNameOrNull) {
    struct Case {
        int code;
        const char* expectedCode; // nullptr: JSON null
    };
    // Codes 0, 18 and 34 are written by name, while 35 and -1 have no name and come out as JSON
    // null.
    const Case cases[] = {
        {0, "oErrNone"}, {18, "oErrTimeout"}, {34, "oErrUnknown"}, {35, nullptr}, {-1, nullptr}};
    for (const auto& c : cases) {
        const Document d = parse(AsJsonifiedString(Error(static_cast<oErr>(c.code), "text \"quoted\"")));
        ASSERT_TRUE(d.IsObject());
        ASSERT_EQ(d.MemberCount(), 2u);
        if (c.expectedCode) {
            ASSERT_TRUE(d["errorCode"].IsString()) << c.code;
            EXPECT_STREQ(d["errorCode"].GetString(), c.expectedCode);
        } else {
            EXPECT_TRUE(d["errorCode"].IsNull()) << c.code;
        }
        // The embedded quotes must be escaped on output and read back unchanged.
        EXPECT_STREQ(d["errorMessage"].GetString(), "text \"quoted\"") << c.code;
    }
    // A default Error carries oErrNone and an empty message.
    const Error empty;
    EXPECT_EQ(empty.errorCode, oErrNone);
    EXPECT_TRUE(empty.errorMessage.empty());
}

// The device-list reply while no device is attached, as the REST client sees it.
TEST(EnvelopeJsonTest, GetEnvelopeGolden) {
    auto transaction =
        makeTransaction(makeRequest("/api/v1/corvantaDevices", kNoParams), EnvelopeTestRecords::DeviceList{});
    // A fixed timestamp makes the output reproducible; the golden text also pins four-space
    // indentation, {} for kNoParams and [] for the empty list.
    transaction.timestamp = "2024-05-01T07:03:09.045Z";
    EXPECT_EQ(AsJsonifiedString(transaction), R"({
    "timestamp": "2024-05-01T07:03:09.045Z",
    "request": {
        "endpointName": "/api/v1/corvantaDevices",
        "parameters": {}
    },
    "response": {
        "corvantaDevices": []
    }
})");
}

TEST(EnvelopeJsonTest, NeverCarriesDeveloperNotes) {
    const auto get = makeTransaction(makeRequest("/api/v1/x", kNoParams), WriteResponse(Error(oErrIO, "io")));
    const auto write = makeTransaction(makeRequest("/api/v1/x", kNoParams), WriteResponse(EmptyStruct{}));
    // Both an error response and an empty write response must leave the key out.
    for (const auto& text : {AsJsonifiedString(get), AsJsonifiedString(write)}) {
        const Document d = parse(text);
        EXPECT_FALSE(d.HasMember("developerNotes")) << text;
        EXPECT_TRUE(d.HasMember("timestamp"));
    }
}

// The UEI write envelope refers to the document parsed from the body and writes a deep copy of it.
TEST(EnvelopeJsonTest, WriteEnvelopeParametersAreTheParsedBodyOrNull) {
    struct Case {
        const char* body;
        const char* expectedParameters;
    };
    const Case cases[] = {
        {"{\"value\": [1, 2], \"name\": \"x\"}", "{\"value\":[1,2],\"name\":\"x\"}"},
        {"not json", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        Document body;
        body.Parse(c.body);
        const auto request = makeRequest("/api/v1/uei/1/2", std::cref(body));
        // The request holds a reference to the body document, not a copy, so the body must outlive
        // the request.
        EXPECT_EQ(&request.parameters.get(), &body);
        const auto transaction = makeTransaction(request, WriteResponse(EmptyStruct{}));
        const Document d = parse(AsJsonifiedString(transaction));
        // A body that failed to parse, the empty one included, is written as null, while a valid
        // body is written as its own compact copy.
        EXPECT_EQ(d["request"]["parameters"], parse(c.expectedParameters)) << c.body;
        EXPECT_TRUE(d["response"].IsObject() && d["response"].ObjectEmpty()) << c.body;
    }
}

// An error response stands bare under "response", not wrapped in another key.
TEST(EnvelopeJsonTest, ErrorResponseIsTheBareErrorObject) {
    const auto transaction =
        makeTransaction(makeRequest("/api/v1/x", kNoParams), WriteResponse(Error(oErrTimeout, "no answer")));
    const Document d = parse(AsJsonifiedString(transaction));
    EXPECT_EQ(d["response"], parse(R"({"errorCode": "oErrTimeout", "errorMessage": "no answer"})"));
    // kNoParams is written as an empty object.
    EXPECT_EQ(d["request"]["parameters"], parse("{}"));
}

} // namespace
