// The UEI endpoint over HTTP on loopback, against an emulated hub on a faked USB device reached through
// the real device manager: reads of every display form, writes checked on the hub's value table, and every
// refusal with its status and body.

#include "BinderTestSupport.h"
#include "EmulatedUsbHubTest.h"
#include "EndpointBinders/HelixworkAsHttpBinder.h"
#include "HelixworkAsHttp/UeiPath.h"
#include "HelixworkAsHttp/UeiWriteValue.h"
#include "RESTUEIProvider/REST_UEI_CommandTable.h"
#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"
#include "log_capture/LogCapture.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "support/oError.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bindertest::withoutTimestamp;
using helix::testwait::eventually;

// Every path on the emulated hub starts here; the serial number is hexadecimal, 0A170001 being
// 169279489, the number the serialnumber read gives.
const std::string kHub = "/api/v1/helixwork/0A170001/";

// The reply body each enveloped request is compared with: the timestamp as the placeholder
// <timestamp>, the path and parameters echoed, then the response object, laid out with the
// endpoint's four-space indents.
std::string envelope(const std::string& path, const std::string& parameters, const std::string& response) {
    return "{\n    \"timestamp\": \"<timestamp>\",\n    \"request\": {\n        \"endpointName\": \"" + path +
           "\",\n        \"parameters\": " + parameters + "\n    },\n    \"response\": " + response + "\n}";
}

// With the default indent the object sits one level deep, as the response inside an envelope; with
// an empty indent it is the bare body of a refused GET.
std::string errorObject(const std::string& code, const std::string& message,
                        const std::string& indent = "    ") {
    return "{\n" + indent + "    \"errorCode\": \"" + code + "\",\n" + indent + "    \"errorMessage\": \"" +
           message + "\"\n" + indent + "}";
}

// Starts the real manager and the HTTP endpoint on top of the emulated hub that EmulatedUsbHubTest
// provides, and waits until the manager lists that hub.
class UeiEndpoint : public bindertest::EmulatedUsbHubTest {
protected:
    void SetUp() override {
        EmulatedUsbHubTest::SetUp();
        // A skipped or fatally failed base SetUp leaves nothing to build on; TearDown still runs,
        // which is why it checks http before stopping it.
        if (IsSkipped() || HasFatalFailure()) return;
        manager = std::make_shared<HelixManager>(config);
        http = std::make_unique<bindertest::LoopbackServer>();
        binder = std::make_unique<EndpointBinder::HelixworkAsHttpBinder>(http->server(), manager);
        ASSERT_TRUE(http->start());
        manager->start();
        // The count below tells whether the hub came.
        eventually([&] { return !manager->getAvailableDevices().empty(); });
        // Exactly one: the emulated hub and nothing else.
        ASSERT_EQ(manager->getAvailableDevices().size(), 1u);
    }

    void TearDown() override {
        // The server stops first so no request is under way while the binder, then the server,
        // then the manager are destroyed.
        if (http) http->stop();
        binder.reset();
        http.reset();
        manager.reset(); // closes every link before the device goes
        EmulatedUsbHubTest::TearDown();
    }

    // The reply to a request that must be answered with the envelope: status 200, CORS headers.
    std::string enveloped(const std::string& method, const std::string& path, const std::string& body = "") {
        auto reply = http->request(method, path, body);
        if (!reply) {
            ADD_FAILURE() << method << " " << path << ": no reply";
            return {};
        }
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_TRUE(bindertest::hasCorsHeaders(*reply)) << reply->raw;
        auto text = withoutTimestamp(reply->body);
        // On a body without a timestamp the failure is recorded and the raw body returned, so the
        // caller's comparison still shows what came.
        if (!text) ADD_FAILURE() << "no timestamp in " << reply->body;
        return text.value_or(reply->body);
    }

    // Whether the hub received a packet with exactly these data bytes since the first `from` packets.
    bool hubReceived(size_t from, const std::vector<uint8_t>& data) const {
        const auto packets = emu->received();
        // The start is clamped to the packet count, so a from past the end checks nothing instead
        // of running off the vector.
        return std::any_of(packets.begin() + static_cast<std::ptrdiff_t>(std::min(from, packets.size())),
                           packets.end(), [&](const hubemu::Packet& p) { return p.data == data; });
    }

    std::shared_ptr<HelixManager> manager;
    std::unique_ptr<bindertest::LoopbackServer> http;
    std::unique_ptr<EndpointBinder::HelixworkAsHttpBinder> binder;
};

// A value of the wire width of a value type (booleans and 8-bit values are one byte).
hubemu::Value wireValue(uint32_t valueType, uint32_t number) {
    // Value type 3 is sent as 16 bits and 4 as 32 bits; every other type, booleans included, as
    // one byte.
    switch (valueType) {
    case 3:
        return hubemu::Value::u16(static_cast<uint16_t>(number));
    case 4:
        return hubemu::Value::u32(number);
    default:
        return hubemu::Value::u8(static_cast<uint8_t>(number));
    }
}

// The value record of a read as the endpoint writes it.
std::string readResponse(uint32_t valueType, uint32_t number) {
    // For value type 1 both fields read true or false; for any other type both give the decimal
    // number, e.g. 5 gives "value": 5 and "rawValue": 5.
    const std::string shown = valueType == 1 ? (number != 0 ? "true" : "false") : std::to_string(number);
    return "{\n        \"value\": " + shown + ",\n        \"rawValue\": " + shown + "\n    }";
}

std::vector<uint8_t> bigEndian(uint32_t number, size_t width) {
    std::vector<uint8_t> bytes;
    // Most significant byte first: i runs from width - 1 down to 0, so 0x1234 with width 2 gives
    // {0x12, 0x34}.
    for (size_t i = width; i-- > 0;)
        bytes.push_back(static_cast<uint8_t>(number >> (8 * i)));
    return bytes;
}

TEST_F(UeiEndpoint, ReadsGiveValueAndRawValue) {
    // Values the endpoint renders differently: text shows as a string with its bytes as rawValue,
    // and the eight-byte array as two 32-bit words taken least significant byte first, so EF BE AD
    // DE gives DEADBEEF.
    emu->setValue({hubemu::kClassPort, 27, 0}, hubemu::Value::text("Front"), hubemu::kGetSet);
    emu->setValue({hubemu::kClassUSBSystem, 7, 0},
                  hubemu::Value::array({0x0A, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}), hubemu::kGet);
    emu->setValue({hubemu::kClassPort, 5, 2}, hubemu::Value::u8(1), hubemu::kGetSet);

    const struct {
        std::string path;
        std::string response;
    } cases[] = {
        {kHub + "port/2/enabled", "{\n        \"value\": 1,\n        \"rawValue\": 1\n    }"},
        {kHub + "system/0/serialnumber",
         "{\n        \"value\": 169279489,\n        \"rawValue\": 169279489\n    }"},
        {kHub + "port/0/name",
         "{\n        \"value\": \"Front\",\n        \"rawValue\": [\n            70,\n            114,\n"
         "            111,\n            110,\n            116\n        ]\n    }"},
        {kHub + "usbsystem/0/statelist",
         "{\n        \"value\": \"0000000A, DEADBEEF\",\n        \"rawValue\": [\n            10,\n"
         "            3735928559\n        ]\n    }"},
        // Lower-case serial numbers and a query string change nothing but the path echoed.
        {"/api/v1/helixwork/0a170001/port/2/enabled",
         "{\n        \"value\": 1,\n        \"rawValue\": 1\n    }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enveloped("GET", c.path), envelope(c.path, "{}", c.response)) << c.path;
    }
    // The query string is dropped from the echoed endpointName.
    EXPECT_EQ(
        enveloped("GET", kHub + "port/2/enabled?x=1"),
        envelope(kHub + "port/2/enabled", "{}", "{\n        \"value\": 1,\n        \"rawValue\": 1\n    }"));
}

TEST_F(UeiEndpoint, ActionThroughGetRunsOnTheDevice) {
    // Only packets after this count are searched, so earlier traffic cannot pass for the save.
    const size_t before = emu->received().size();
    EXPECT_EQ(enveloped("GET", kHub + "system/0/save"), envelope(kHub + "system/0/save", "{}", "{}"));
    bool saved = false;
    const auto received = emu->received();
    for (size_t i = before; i < received.size(); ++i) {
        const auto& data = received[i].data;
        // Masking with 0x3F drops the 0x40 and 0x80 bits that the other tests see set on gets and
        // sets, so the save matches however it was flagged.
        saved |= data.size() >= 2 && data[0] == hubemu::kClassSystem && (data[1] & 0x3F) == 10;
    }
    EXPECT_TRUE(saved) << "the hub was asked to save";
}

// Every function of the command table that takes extra arguments: the first one is the subindex of the
// get or set, so each subindex reaches a value of its own on the hub. Further arguments are not sent.
TEST_F(UeiEndpoint, FirstExtraArgumentIsTheSubindex) {
    constexpr uint8_t kIndex = 2, kAsked = 3, kOther = 1;
    size_t covered = 0;
    // Walks the command table to its end, marked by a class, then a function, whose name is null.
    for (const cmdClass_t* cls = cmdLOOKUP; cls->name != nullptr; ++cls) {
        for (const cmdFunction_t* fn = cls->functions; fn->name != nullptr; ++fn) {
            if (fn->extraArgCount == 0) continue;
            ++covered;
            std::string path = kHub + cls->name + "/" + std::to_string(kIndex) + "/" + fn->name + "/" +
                               std::to_string(kAsked);
            // Remaining extra arguments are filled with 7; the exact packets checked below end at
            // the subindex or the value, leaving no room for them.
            for (uint8_t extra = 1; extra < fn->extraArgCount; ++extra)
                path += "/7";
            SCOPED_TRACE(path);
            const uint8_t command = cls->command, option = static_cast<uint8_t>(fn->option);
            const size_t width = wireValue(fn->valueType, 0).width();
            // Values of every width with bits in their top byte; 32-bit ones above 2^31.
            const uint32_t asked = fn->valueType == 4 ? 0xC1000000u + option : 0x80u + option;
            const uint32_t other = fn->valueType == 4 ? 0x0E000000u + option : 0x10u + option;
            // Two subindexes of the same index hold different values, so a request that dropped or
            // mixed up the subindex reads or writes the wrong one.
            emu->setValue({command, option, kIndex, kAsked}, wireValue(fn->valueType, asked), hubemu::kGetSet);
            emu->setValue({command, option, kIndex, kOther}, wireValue(fn->valueType, other), hubemu::kGetSet);

            if (EndpointBinder::isGettable(fn->access)) {
                const size_t before = emu->received().size();
                EXPECT_EQ(enveloped("GET", path), envelope(path, "{}", readResponse(fn->valueType, asked)));
                // The get packet is the command, the option with 0x40 set, the index with 0x20
                // set, then the subindex: here {command, option | 0x40, 0x22, 3}.
                EXPECT_TRUE(hubReceived(before, {command, static_cast<uint8_t>(option | 0x40),
                                                 static_cast<uint8_t>(kIndex | 0x20), kAsked}))
                    << "a get with the subindex behind the specifier byte";
            }
            // Only set and get-set functions are written.
            if (fn->access == functionMethodSet || fn->access == functionMethodGetSet) {
                const uint32_t written = fn->valueType == 4 ? 0xF2000000u + option : 0x60u + option;
                const std::string body = "{\"value\": " + std::to_string(written) + "}";
                const size_t before = emu->received().size();
                // The body's value is echoed in parameters at the envelope's nesting, and a
                // successful write answers an empty response object.
                EXPECT_EQ(enveloped("PUT", path, body),
                          envelope(path, "{\n            \"value\": " + std::to_string(written) + "\n        }",
                                   "{}"));
                std::vector<uint8_t> request{command, static_cast<uint8_t>(option | 0x80),
                                             static_cast<uint8_t>(kIndex | 0x20), kAsked};
                // The value follows the subindex big-endian at the wire width, e.g. a 32-bit
                // 0xF2000000 + option is four bytes starting with 0xF2.
                const auto value = bigEndian(written, width);
                request.insert(request.end(), value.begin(), value.end());
                EXPECT_TRUE(hubReceived(before, request)) << "a set with the subindex ahead of the value";
                EXPECT_EQ(emu->value(command, option, kIndex, kAsked), wireValue(fn->valueType, written));
                EXPECT_EQ(emu->value(command, option, kIndex, kOther), wireValue(fn->valueType, other))
                    << "another subindex keeps its value";
            }
        }
    }
    // The number of table functions with extra arguments; adding or removing one in the table
    // changes it.
    EXPECT_EQ(covered, 28u) << "functions of the table with extra arguments";
}

// An action that has a value type is read by GET, like any other value; only an action without one is
// performed (see ActionThroughGetRunsOnTheDevice).
TEST_F(UeiEndpoint, ActionWithAValueTypeIsReadByGet) {
    size_t covered = 0;
    for (const cmdClass_t* cls = cmdLOOKUP; cls->name != nullptr; ++cls) {
        for (const cmdFunction_t* fn = cls->functions; fn->name != nullptr; ++fn) {
            // Only actions that carry a value type; one without is performed by GET, as the save
            // test shows.
            if (fn->access != functionMethodAction || fn->valueType == 0) continue;
            ++covered;
            std::string path = kHub + cls->name + "/0/" + fn->name;
            // With extra arguments the last path field, 4, is the subindex; without, the value is
            // stored with no subindex.
            const uint16_t subindex = fn->extraArgCount > 0 ? 4 : hubemu::kNoSubindex;
            if (fn->extraArgCount > 0) path += "/4";
            SCOPED_TRACE(path);
            const uint8_t command = cls->command, option = static_cast<uint8_t>(fn->option);
            emu->setValue({command, option, 0, subindex}, wireValue(fn->valueType, 1), hubemu::kGetSet);
            const size_t before = emu->received().size();
            EXPECT_EQ(enveloped("GET", path), envelope(path, "{}", readResponse(fn->valueType, 1)));
            const auto packets = emu->received();
            // No packet with the option's 0x80 bit may reach the hub after the read, so the GET
            // did not turn into a set or call.
            for (size_t i = before; i < packets.size(); ++i) {
                const auto& data = packets[i].data;
                EXPECT_FALSE(data.size() >= 2 && data[0] == command && data[1] == (option | 0x80))
                    << "no set or call reached the hub";
            }
            EXPECT_TRUE(hubReceived(before, fn->extraArgCount > 0
                                                ? std::vector<uint8_t>{command, static_cast<uint8_t>(option | 0x40),
                                                                       0x20, 4}
                                                : std::vector<uint8_t>{command, static_cast<uint8_t>(option | 0x40),
                                                                       0x20}));
        }
    }
    // The number of actions in the table that have a value type; it changes with the table.
    EXPECT_EQ(covered, 7u) << "actions of the table with a value type, routetome among them";
}

// A list read and written back unchanged reaches the hub unchanged: writes take each element least
// significant byte first, as reads give it. 32-bit lists through the endpoint, 16-bit lists (no function
// of the table has one) through the bridge's conversion and the device manager.
TEST_F(UeiEndpoint, ListsReadAndWrittenBackReachTheHubUnchanged) {
    // Twelve bytes, read through the endpoint as three 32-bit words and later through the manager
    // as six 16-bit words, both least significant byte first.
    const std::vector<uint8_t> stored{0x0A, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x02, 0x03, 0x84};
    emu->setValue({hubemu::kClassUSBSystem, 6, 0}, hubemu::Value::array(stored), hubemu::kGetSet);
    const std::string modes = kHub + "usbsystem/0/modelist";
    const std::string read = enveloped("GET", modes);
    EXPECT_EQ(read, envelope(modes, "{}",
                             "{\n        \"value\": \"0000000A, DEADBEEF, 84030201\",\n        \"rawValue\": [\n"
                             "            10,\n            3735928559,\n            2214789633\n        ]\n    }"));
    rapidjson::Document document;
    // The read's rawValue array is written back compactly as the PUT body, so a faithful round
    // trip leaves the hub's twelve bytes as they were.
    document.Parse(read.c_str());
    const rapidjson::Value* raw = rapidjson::Pointer("/response/rawValue").Get(document);
    ASSERT_NE(raw, nullptr) << read;
    rapidjson::StringBuffer rawText;
    rapidjson::Writer<rapidjson::StringBuffer> writer(rawText);
    raw->Accept(writer);
    const std::string body = std::string("{\"value\": ") + rawText.GetString() + "}";
    const std::string written = enveloped("PUT", modes, body);
    EXPECT_NE(written.find("\"response\": {}"), std::string::npos) << written;
    EXPECT_EQ(emu->value(hubemu::kClassUSBSystem, 6)->bytes, stored);
    EXPECT_EQ(enveloped("GET", modes), read);

    // Option 60 of the system class holds a 16-bit list reached through getUEI and setUEI
    // directly, since the endpoint's table has no function of that kind.
    constexpr uint8_t kWords = 60;
    emu->setValue({hubemu::kClassSystem, kWords, 0}, hubemu::Value::array(stored), hubemu::kGetSet);
    _operation_data words{};
    words.serialNumber = kSerial;
    words.command = hubemu::kClassSystem;
    words.option = kWords;
    // Value type 6 makes getUEI give a vector of uint16_t.
    words.valueType = 6;
    words.access = functionMethodGetSet;
    const auto first = manager->getUEI(words);
    ASSERT_EQ(first.error, oErrNone) << first.message;
    const auto& values = boost::get<std::vector<uint16_t>>(first.value);
    // Each pair of bytes is read least significant first: EF BE gives 0xBEEF and 03 84 gives
    // 0x8403.
    EXPECT_EQ(values, (std::vector<uint16_t>{0x000A, 0x0000, 0xBEEF, 0xDEAD, 0x0201, 0x8403}));
    rapidjson::Document array(rapidjson::kArrayType);
    for (const uint16_t v : values)
        array.PushBack(v, array.GetAllocator());
    // The conversion applied to a PUT body, here for value type 6; the pointer form of boost::get
    // checks the alternative first, where the reference form would throw.
    const auto data = HelixworkAsHttpV1::writeDataFromJson(6, array);
    ASSERT_NE(boost::get<HelixworkAsHttpV1::WriteData>(&data), nullptr);
    const auto bytes = boost::get<std::vector<uint8_t>>(boost::get<HelixworkAsHttpV1::WriteData>(data));
    // The converted bytes must equal the stored ones, or the round trip would change the hub's
    // value.
    const auto set = manager->setUEI(words, bytes);
    ASSERT_EQ(set.error, oErrNone) << set.message;
    EXPECT_EQ(emu->value(hubemu::kClassSystem, kWords)->bytes, stored);
    EXPECT_EQ(boost::get<std::vector<uint16_t>>(manager->getUEI(words).value), values);
}

TEST_F(UeiEndpoint, ReadFailuresTravelInTheEnvelope) {
    // An unknown serial number still answers 200, with oErrConnection inside the envelope rather
    // than a bare error.
    EXPECT_EQ(enveloped("GET", "/api/v1/helixwork/0BADBEEF/port/2/enabled"),
              envelope("/api/v1/helixwork/0BADBEEF/port/2/enabled", "{}",
                       errorObject("oErrConnection", "No device found with serial number 0x0BADBEEF")));

    hubemu::Faults faults;
    // The hub answers the port 1 entity with a range error code, which must come back as oErrRange
    // with its standard description.
    faults.entityError = hubemu::EntityError{hubemu::kClassPort, 1, std::nullopt, hubemu::kCodeRange};
    emu->setFaults(faults);
    EXPECT_EQ(enveloped("GET", kHub + "port/1/enabled"),
              envelope(kHub + "port/1/enabled", "{}",
                       errorObject("oErrRange", oError_GetErrorDescription(oErrRange))));
}

// An answer reaches only the request it answers: the late answer of a read that timed out, and a packet
// the hub sends on its own, never pass for the answer to a later read.
TEST_F(UeiEndpoint, AnAnswerReachesOnlyTheRequestItAnswers) {
    const std::string enabled = kHub + "port/1/enabled";
    const auto value = [](const std::string& number) {
        return "{\n        \"value\": " + number + ",\n        \"rawValue\": " + number + "\n    }";
    };
    emu->setValue({hubemu::kClassPort, 5, 1}, hubemu::Value::u8(1), hubemu::kGetSet);
    // A first read makes the manager's client, so the late reply below is the read's own.
    EXPECT_EQ(enveloped("GET", enabled), envelope(enabled, "{}", value("1")));
    // The next reply is delayed by 1300 ms, and the read is expected to give oErrTimeout, so the
    // manager gives up on it sooner.
    emu->changeFaults([](hubemu::Faults& f) { f.lateNextReply = std::chrono::milliseconds(1300); });
    EXPECT_EQ(enveloped("GET", enabled),
              envelope(enabled, "{}", errorObject("oErrTimeout", oError_GetErrorDescription(oErrTimeout))));
    // The value becomes 0 before the next read, so only the late reply still carries 1: a 1 here
    // would be that stale answer.
    emu->setValue({hubemu::kClassPort, 5, 1}, hubemu::Value::u8(0), hubemu::kGetSet);
    EXPECT_EQ(enveloped("GET", enabled), envelope(enabled, "{}", value("0")))
        << "the late answer to the read that timed out";

    // A packet from the hub's own module address that nobody asked for, sent ahead of the next
    // reply: the enabled read must still give 0, and the model read after it the emulator's model,
    // not the 99 in this packet.
    const hubemu::Packet model99(emu->moduleAddress(), {hubemu::kClassSystem, 8, 0, 99});
    emu->changeFaults([&](hubemu::Faults& f) { f.unsolicitedBeforeNextReply = model99; });
    EXPECT_EQ(enveloped("GET", enabled), envelope(enabled, "{}", value("0")));
    EXPECT_EQ(enveloped("GET", kHub + "system/0/model"),
              envelope(kHub + "system/0/model", "{}", value(std::to_string(hubemu::kModelGoldfinch))));
}

TEST_F(UeiEndpoint, GetsThatAreRefusedGiveTheBareError) {
    // Refused GETs answer with a bare error object, not the envelope: 422 for a function without
    // GET, 400 for a bad path, and too many extra arguments give oErrIndexRange.
    const struct {
        std::string path;
        int status;
        std::string code;
        std::string message;
    } cases[] = {
        {kHub + "usb/0/portenable", 422, "oErrParam", "Requested operation does not support GET calls."},
        {kHub + "nosuch/0/enabled", 400, "oErrParam", "Invalid Entity Class: nosuch"},
        {kHub + "port/0/nosuch", 400, "oErrParam", "Invalid Function: port::nosuch"},
        {kHub + "port", 400, "oErrParam", "Invalid number of fields specified."},
        {kHub + "usb/0/portcurrent/1/2/3/4/5", 400, "oErrIndexRange", "Too many extra arguments given."},
    };
    for (const auto& c : cases) {
        auto reply = http->get(c.path);
        ASSERT_TRUE(reply) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path;
        // With an empty indent the expected object is at the top level, as the bare body is
        // written.
        EXPECT_EQ(reply->body, errorObject(c.code, c.message, "")) << c.path;
        EXPECT_TRUE(bindertest::hasCorsHeaders(*reply)) << c.path;
    }
}

TEST_F(UeiEndpoint, WritesReachTheHub) {
    const std::string led = kHub + "system/0/led";              // boolean
    const std::string heartbeat = kHub + "system/0/hbinterval"; // 8-bit
    const std::string name = kHub + "port/0/name";              // bytes
    const std::string current = kHub + "port/0/currentlimit";   // 32-bit
    // Text values are read leniently: "tRUE" counts as true and "12abc" as 12; a negative 32-bit
    // number wraps, -1294967296 + 2^32 = 3000000000; members other than value are echoed in
    // parameters and otherwise ignored.
    const struct {
        std::string path;
        std::string body;
        std::string parameters; // echoed as written by the encoder
        uint8_t cls, option;
        hubemu::Value stored;
    } cases[] = {
        {led, R"({"value": "tRUE"})", "{\n            \"value\": \"tRUE\"\n        }", hubemu::kClassSystem,
         4, hubemu::Value::u8(1)},
        {led, R"({"value": 0})", "{\n            \"value\": 0\n        }", hubemu::kClassSystem, 4,
         hubemu::Value::u8(0)},
        {heartbeat, R"({"value": "12abc"})", "{\n            \"value\": \"12abc\"\n        }",
         hubemu::kClassSystem, 3, hubemu::Value::u8(12)},
        {current, R"({"value": 3000000000})", "{\n            \"value\": 3000000000\n        }",
         hubemu::kClassPort, 22, hubemu::Value::u32(3000000000u)},
        {current, R"({"value": "4294967295"})", "{\n            \"value\": \"4294967295\"\n        }",
         hubemu::kClassPort, 22, hubemu::Value::u32(4294967295u)},
        {current, R"({"value": -1294967296})", "{\n            \"value\": -1294967296\n        }",
         hubemu::kClassPort, 22, hubemu::Value::u32(3000000000u)},
        {name, R"({"value": "Desk", "note": [null, {}]})",
         "{\n            \"value\": \"Desk\",\n            \"note\": [\n                null,\n"
         "                {}\n            ]\n        }",
         hubemu::kClassPort, 27, hubemu::Value::text("Desk")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enveloped("PUT", c.path, c.body), envelope(c.path, c.parameters, "{}")) << c.body;
        // Checked on the emulator's value table rather than by a read, so a read failing the same
        // way cannot hide a wrong write.
        EXPECT_EQ(emu->value(c.cls, c.option), c.stored) << c.body;
    }
    // Read back through the endpoint.
    EXPECT_EQ(enveloped("GET", name),
              envelope(name, "{}",
                       "{\n        \"value\": \"Desk\",\n        \"rawValue\": [\n            68,\n"
                       "            101,\n            115,\n            107\n        ]\n    }"));
}

TEST_F(UeiEndpoint, WritesThatFailAnswer200WithTheError) {
    const std::string led = kHub + "system/0/led";
    const std::string heartbeat = kHub + "system/0/hbinterval";
    // Each failure answers 200 with the error inside the envelope, and a body that does not parse
    // is echoed as null; 256 is one past the 8-bit range, 4294967296 one past 32 bits, and the
    // 24-letter name one past the 23-byte limit.
    const struct {
        std::string path;
        std::string body;
        std::string parameters;
        std::string code;
        std::string message;
    } cases[] = {
        {led, R"({"value": "yes"})", "{\n            \"value\": \"yes\"\n        }", "oErrParse",
         "Value Entry is not a bool type"},
        {heartbeat, R"({"value": 256})", "{\n            \"value\": 256\n        }", "oErrParse",
         "Value Entry is not a uint8_t type"},
        {heartbeat, "value=1", "null", "oErrParse", "JSON Parsing Error at offset 0: Invalid value."},
        {heartbeat, "", "null", "oErrParse", "JSON Parsing Error at offset 0: The document is empty."},
        {heartbeat, R"({"val": 1})", "{\n            \"val\": 1\n        }", "oErrParse",
         "JSON Object does not contain 'value' field."},
        {heartbeat, "[1]", "[\n            1\n        ]", "oErrParse", "Payload is not a JSON object."},
        {kHub + "port/0/currentlimit", R"({"value": 4294967296})",
         "{\n            \"value\": 4294967296\n        }", "oErrParse", "Value Entry is not a uint32_t type"},
        {kHub + "system/0/serialnumber", R"({"value": 1})", "{\n            \"value\": 1\n        }",
         "oErrInvalidOption", "Requested operation does not support SET calls."},
        {kHub + "system/0/save", R"({"value": 1})", "{\n            \"value\": 1\n        }",
         "oErrInvalidOption", "Requested operation does not support SET calls."},
        {kHub + "port/0/name", R"({"value": "abcdefghijklmnopqrstuvwx"})",
         "{\n            \"value\": \"abcdefghijklmnopqrstuvwx\"\n        }", "oErrIndexRange",
         "Multibyte payloads are limited to 23 bytes."},
        {kHub + "nosuch/0/x", R"({"value": 1})", "{\n            \"value\": 1\n        }", "oErrParam",
         "Invalid Entity Class: nosuch"},
        {"/api/v1/helixwork/0BADBEEF/system/0/led", R"({"value": 1})",
         "{\n            \"value\": 1\n        }", "oErrConnection",
         "No device found with serial number 0x0BADBEEF"},
    };
    // Values before the failing writes, compared after them to show nothing reached the hub's
    // table.
    const auto name = emu->value(hubemu::kClassPort, 27);
    const auto beat = emu->value(hubemu::kClassSystem, 3);
    const auto limit = emu->value(hubemu::kClassPort, 22);
    for (const auto& c : cases) {
        EXPECT_EQ(enveloped("PUT", c.path, c.body),
                  envelope(c.path, c.parameters, errorObject(c.code, c.message)))
            << c.path << " " << c.body;
    }
    EXPECT_EQ(emu->value(hubemu::kClassPort, 27), name) << "nothing was written";
    EXPECT_EQ(emu->value(hubemu::kClassSystem, 3), beat) << "nothing was written";
    EXPECT_EQ(emu->value(hubemu::kClassPort, 22), limit) << "nothing was written";
}

TEST_F(UeiEndpoint, DeeplyNestedBodyIsRefusedAndTheServiceRunsOn) {
    // Nearly 1 MiB: half a million levels inside the object.
    const std::string body = "{\"value\":" + std::string(500000, '[') + std::string(500000, ']') + "}";
    // 9 characters of the wrapper, 500000 brackets each way and the closing brace make 1000010
    // bytes, under 1048576.
    ASSERT_LT(body.size(), 1024u * 1024u);
    // Offset 72 is the 9 characters of {"value": plus 63 brackets: the bracket there would open
    // level 65, counting the object as level 1.
    EXPECT_EQ(enveloped("PUT", kHub + "system/0/led", body),
              envelope(kHub + "system/0/led", "null",
                       errorObject("oErrParse",
                                   "JSON Parsing Error at offset 72: Nesting deeper than 64 levels.")));
    // 64 levels in all are accepted and echoed; the write then fails on the value's type.
    const std::string deepest = "{\"value\":" + std::string(63, '[') + std::string(63, ']') + "}";
    // Accepted by the parser, so the nested parameters are echoed; the led then refuses an array
    // as a bool.
    const std::string reply = enveloped("PUT", kHub + "system/0/led", deepest);
    EXPECT_NE(reply.find("Value Entry is not a bool type"), std::string::npos) << reply.substr(0, 400);
    EXPECT_NE(reply.find("\"parameters\": {"), std::string::npos);

    // A plain read afterwards shows the service still answers.
    EXPECT_EQ(enveloped("GET", kHub + "system/0/serialnumber"),
              envelope(kHub + "system/0/serialnumber", "{}",
                       "{\n        \"value\": 169279489,\n        \"rawValue\": 169279489\n    }"));
}

TEST_F(UeiEndpoint, RequestsOnSeveralConnectionsAtOnce) {
    // Until it has timed a turn, the hub's line lets in only one request beside the one running: two reads
    // (a new client's first does not count) teach it the hub's pace.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(http->get(kHub + "system/0/serialnumber"));
    // Each client writes and reads back its own port's value while the others do the same.
    std::vector<std::thread> clients;
    // One counter per client, each written only by its own thread, so the threads share none.
    std::vector<int> wrong(4, 0);
    for (int port = 0; port < 4; ++port) {
        clients.emplace_back([&, port] {
            const std::string path = kHub + "port/" + std::to_string(port) + "/currentlimit";
            for (int round = 0; round < 5; ++round) {
                // Distinct per port and round, e.g. port 2, round 3 gives 3003, so a value written
                // by another client would show on the read back.
                const unsigned value = 1000u * static_cast<unsigned>(port + 1) + static_cast<unsigned>(round);
                auto put = http->request("PUT", path, "{\"value\": " + std::to_string(value) + "}");
                auto get = http->get(path);
                const std::string expected = "\"value\": " + std::to_string(value) + ",";
                // A missing reply, a status other than 200, a PUT without an empty response, or a
                // read without this client's value all count as wrong.
                if (!put || put->status != 200 || put->body.find("\"response\": {}") == std::string::npos ||
                    !get || get->status != 200 || get->body.find(expected) == std::string::npos)
                    ++wrong[static_cast<size_t>(port)];
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
