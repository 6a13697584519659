// The records of the device-state snapshot as the device-state reply writes them, their name tables and
// the hexadecimal texts of serial numbers and USB identifiers.

#include "HelixworkSupplementary/CorvantaDevicesState.h"
#include "HelixworkSupplementary/HexString.h"
#include "HelixworkSupplementary/ModuleType.h"
#include "HelixworkSupplementary/PortDataRole.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Utilities/CorvThrow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <iomanip>
#include <sstream>

using Corvanta::DataAdapters::AsJsonifiedString;

namespace {

// A parse error fails the test, but the document is still returned so the caller's later checks
// report too.
rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// Member names in the order the writer put them, so tests can check key order and not just
// presence.
std::vector<std::string> keysOf(const rapidjson::Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
        keys.emplace_back(it->name.GetString());
    return keys;
}

TEST(HexString, PadsToTheWidthOfTheType) {
    // Zero-padded upper-case hex with two digits per byte of the type: 0xABCD as uint32_t gives
    // 0x0000ABCD, and 0x24 as uint16_t gives 0x0024.
    EXPECT_EQ(std::string(HexStringWithPrefix<uint32_t>(0xABCD)), "0x0000ABCD");
    EXPECT_EQ(std::string(HexStringWithPrefix<uint16_t>(0x24)), "0x0024");
    EXPECT_EQ(std::string(HexStringWithoutPrefix<uint32_t>(0x12345)), "00012345");
    EXPECT_EQ(std::string(HexStringWithPrefix<uint32_t>(0xFFFFFFFF)), "0xFFFFFFFF");
    EXPECT_EQ(std::string(HexStringWithPrefix<uint16_t>(0xF4A1)), "0xF4A1");
    EXPECT_EQ(asHexString<uint32_t>(0x1A2B), "00001A2B");
    EXPECT_EQ(asHexString<uint16_t>(0), "0000");
    // Default-constructed texts are empty, not zero-padded zeros.
    EXPECT_TRUE(HexStringWithPrefix<uint32_t>().empty());
    EXPECT_TRUE(HexStringWithoutPrefix<uint32_t>().empty());
}

TEST(HexString, AssignmentFromANumberReplacesTheText) {
    HexStringWithPrefix<unsigned int> serial;
    // Each assignment rewrites the whole text, so 7 afterwards gives 0x00000007 and nothing of the
    // earlier serial remains.
    serial = 0x0A170001u;
    EXPECT_EQ(serial, "0x0A170001");
    serial = 7u;
    EXPECT_EQ(serial, "0x00000007");
    HexStringWithoutPrefix<unsigned int> bare;
    bare = 0xDEADBEEFu;
    EXPECT_EQ(bare, "DEADBEEF");
    // A copy keeps the text the source holds at that moment.
    HexStringWithPrefix<unsigned int> copy = serial;
    EXPECT_EQ(copy, "0x00000007");
}

TEST(HexString, ReadersStoreASerialNumberThroughATie) {
    CorvantaDeviceState hub;
    // With this sink, vTie throws a CorvException when the variant holds an error code such as
    // oErrTimeout.
    CorvThrowPedantic<oErrNone> sink;
    // A variant holding a number is stored as prefixed hexadecimal text.
    vTie(sink, hub.serialNumber) = boost::variant<oErr, uint32_t>(0x0A190002u);
    EXPECT_EQ(hub.serialNumber, "0x0A190002");
    EXPECT_THROW((vTie(sink, hub.serialNumber) = boost::variant<oErr, uint32_t>(oErrTimeout)), CorvException);
    EXPECT_EQ(hub.serialNumber, "0x0A190002") << "a code leaves the text alone";
}

TEST(HexString, StreamOutputLeavesTheStreamAsItWas) {
    std::ostringstream os;
    // UpperHexTag pads and upper-cases its own number, then puts the stream back: the next 255
    // stays decimal, and setw(5) still pads 42 to three spaces plus two digits.
    os << 255 << ' ' << UpperHexTag<uint32_t>(0xbeef) << ' ' << 255 << ' ' << std::setw(5) << 42 << ' '
       << UpperHexTag<uint16_t>(0xa) << ' ' << 10;
    EXPECT_EQ(os.str(), "255 0000BEEF 255    42 000A 10");

    std::ostringstream lower;
    // Even with std::hex already set, the tag prints padded upper case, and the stream stays in
    // lower-case hex for the next number.
    lower << std::hex << 0xab << ' ' << UpperHexTag<uint16_t>(0xab) << ' ' << 0xab;
    EXPECT_EQ(lower.str(), "ab 00AB ab");
}

TEST(NameTables, ModuleTypeAndPortDataRole) {
    using Corvanta::Utilities::EnumShim;
    // 14 named codes; codes without a name, such as 0 and 6, look up as empty.
    EXPECT_EQ(EnumShim<ModuleType>::convert.size(), 14u);
    EXPECT_EQ(*EnumShim<ModuleType>::convert[ModuleType::Goldfinch], "Goldfinch");
    // convert works both ways: a ModuleType gives its name, and a name gives its ModuleType.
    EXPECT_EQ(*EnumShim<ModuleType>::convert[static_cast<ModuleType>(13)], "AukIOSerial_1");
    EXPECT_EQ(*EnumShim<ModuleType>::convert["Auk_LOAD_1"], static_cast<ModuleType>(23));
    EXPECT_FALSE(EnumShim<ModuleType>::convert[static_cast<ModuleType>(0)]);
    EXPECT_FALSE(EnumShim<ModuleType>::convert[static_cast<ModuleType>(6)]);
    EXPECT_EQ(fmt::format("{}", ModuleType::Nuthatch), "Nuthatch");
    // fmt falls back to the plain number for a code without a name.
    EXPECT_EQ(fmt::format("{}", static_cast<ModuleType>(99)), "99");

    EXPECT_EQ(*EnumShim<PortDataRole>::convert[PortDataRole::Control], "Control");
    EXPECT_EQ(*EnumShim<PortDataRole>::convert["Upstream"], PortDataRole::Upstream);
    EXPECT_FALSE(EnumShim<PortDataRole>::convert[static_cast<PortDataRole>(4)]);
}

TEST(NameTables, SupportedHubsAreTheThreeHubModels) {
    for (uint32_t model = 0; model < 300; ++model)
        EXPECT_EQ(isHelixdSupportedCorvantaHub(model), model == 17 || model == 19 || model == 24) << model;
    EXPECT_FALSE(isHelixdSupportedCorvantaHub(0x100 + 17)) << "the whole 32-bit number counts";
}

TEST(RecordsJson, DefaultHubWritesNullModelAndLeavesOutAbsentName) {
    // Keys come out in declaration order. model is written as null, and serialNumber is an empty
    // string because no number was ever assigned.
    const auto doc = parse(AsJsonifiedString(CorvantaDeviceState{}));
    EXPECT_EQ(keysOf(doc),
              (std::vector<std::string>{"serialNumber", "firmwareVersion", "model", "upstreamPort",
                                        "upstreamPortSelectionIsAutomatic", "ports"}));
    EXPECT_TRUE(doc["model"].IsNull());
    EXPECT_STREQ(doc["serialNumber"].GetString(), "");
    EXPECT_EQ(keysOf(doc["firmwareVersion"]), (std::vector<std::string>{"major", "minor", "patch"}));
    EXPECT_TRUE(doc["ports"].IsArray());
}

TEST(RecordsJson, FullSnapshotKeysOrderAndValues) {
    PortState port;
    port.index = 7;
    port.physicalName = "Power";
    // Six bytes with an embedded NUL check that the writer uses the full length and not a C
    // string.
    port.customName = std::string("left\0x", 6);
    port.speed = PORT_SPEED_SUPER_PLUS;
    port.roles = {PortDataRole::Upstream, PortDataRole::Downstream};
    port.currentDataRole = PortDataRole::Downstream;
    port.enabled = false;
    // Written as value, units and rawValue, in that order.
    port.voltage = Voltage{-0.0015, "volts", -1500};
    port.current = Amperes{0.5, "amperes", 500000};

    PortState odd;
    odd.currentDataRole = static_cast<PortDataRole>(9); // read from a device as it came

    CorvantaDeviceState hub;
    hub.serialNumber = 0x0A240003u;
    // A patch of 70000 is larger than 16 bits can hold and must be written unchanged.
    hub.firmwareVersion = HelixworkSupplementary::Version(2, 16, 70000);
    hub.model = ModuleType::Nuthatch;
    hub.customName = std::string("bench");
    hub.upstreamPort = 6;
    hub.upstreamPortSelectionIsAutomatic = true;
    hub.ports = {port, odd};

    CorvantaDevicesState snapshot;
    snapshot.timestamp = "2026-12-14T10:00:00.000Z";
    // 4000000000 is above INT32_MAX, so sequence must be written as unsigned.
    snapshot.sequence = 4000000000u;
    snapshot.helixworkVersion = {2, 10, 1};
    snapshot.corvantaDevices = {hub};

    const std::string text = AsJsonifiedString(snapshot);
    const auto doc = parse(text);
    EXPECT_EQ(keysOf(doc),
              (std::vector<std::string>{"timestamp", "sequence", "helixworkVersion", "corvantaDevices"}));
    EXPECT_EQ(doc["sequence"].GetUint(), 4000000000u);
    EXPECT_EQ(doc["helixworkVersion"]["minor"].GetInt(), 10);

    const auto& h = doc["corvantaDevices"][0];
    // customName appears here because it holds a value, placed between model and upstreamPort.
    EXPECT_EQ(keysOf(h),
              (std::vector<std::string>{"serialNumber", "firmwareVersion", "model", "customName",
                                        "upstreamPort", "upstreamPortSelectionIsAutomatic", "ports"}));
    EXPECT_STREQ(h["serialNumber"].GetString(), "0x0A240003");
    EXPECT_EQ(h["firmwareVersion"]["patch"].GetUint(), 70000u);
    EXPECT_STREQ(h["model"].GetString(), "Nuthatch");
    EXPECT_TRUE(h["upstreamPortSelectionIsAutomatic"].GetBool());

    const auto& p = h["ports"][0];
    EXPECT_EQ(keysOf(p), (std::vector<std::string>{"index", "physicalName", "customName", "speed", "roles",
                                                   "currentDataRole", "enabled", "voltage", "current"}));
    EXPECT_EQ(p["index"].GetInt(), 7);
    EXPECT_EQ(std::string(p["customName"].GetString(), p["customName"].GetStringLength()),
              std::string("left\0x", 6));
    // PORT_SPEED_SUPER_PLUS is written as the text "10 Gbps".
    EXPECT_STREQ(p["speed"].GetString(), "10 Gbps");
    ASSERT_EQ(p["roles"].Size(), 2u);
    EXPECT_STREQ(p["roles"][0].GetString(), "Upstream");
    EXPECT_STREQ(p["roles"][1].GetString(), "Downstream");
    EXPECT_STREQ(p["currentDataRole"].GetString(), "Downstream");
    EXPECT_FALSE(p["enabled"].GetBool());
    EXPECT_EQ(keysOf(p["voltage"]), (std::vector<std::string>{"value", "units", "rawValue"}));
    EXPECT_DOUBLE_EQ(p["voltage"]["value"].GetDouble(), -0.0015);
    EXPECT_EQ(p["voltage"]["rawValue"].GetInt(), -1500);
    EXPECT_STREQ(p["current"]["units"].GetString(), "amperes");

    const auto& o = h["ports"][1];
    // A default port leaves out customName, speed, enabled, voltage and current. Its unnamed role
    // 9 is written as null.
    EXPECT_EQ(keysOf(o), (std::vector<std::string>{"index", "physicalName", "roles", "currentDataRole"}));
    EXPECT_TRUE(o["currentDataRole"].IsNull());
}

} // namespace
