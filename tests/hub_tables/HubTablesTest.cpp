// Front-panel port names and data roles of the three hub models, the speed bitmap, the unit conversions
// and the name rule, without a device.

#include "HubTables/EntityName.h"
#include "HubTables/Hardcoded.h"
#include "HubTables/PortClass.h"

#include <gtest/gtest.h>

#include "VariantResult.h"

#include <cstring>

namespace {

using hubtabletest::errorOf;
using hubtabletest::valueOf;

// Short names for the three hub models in the tables below.
constexpr auto G = ModuleType::Goldfinch;
constexpr auto S = ModuleType::Starling;
constexpr auto N = ModuleType::Nuthatch;

TEST(PortTables, TrivialName) {
    EXPECT_EQ(valueOf(portPhysicalNameTrivial(0)), "Port 0");
    EXPECT_EQ(valueOf(portPhysicalNameTrivial(255)), "Port 255");
}

TEST(PortTables, PhysicalNamesOfEveryPortAndTheFirstPastTheEnd) {
    struct Row {
        ModuleType model;
        std::vector<std::string> names; // index order; the next index is oErrParam
    };
    const Row rows[] = {
        {G, {"Port 0", "Port 1", "Port 2", "Port 3", "Up 0", "Up 1"}},
        {S,
         {"Port 0", "Port 1", "Port 2", "Port 3", "Port 4", "Port 5", "Port 6", "Port 7", "Down A", "Up 0",
          "Up 1", "Control"}},
        {N, {"Port 0", "Port 1", "Port 2", "Port 3", "Port 4", "Port 5", "Control", "Power"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.model));
        for (size_t i = 0; i < row.names.size(); ++i)
            EXPECT_EQ(valueOf(portPhysicalNameFor(row.model, static_cast<uint8_t>(i))), row.names[i]) << i;
        // Every index from the table length up to 255 must fail with oErrParam, not just the first
        // one past the end.
        for (unsigned i = row.names.size(); i < 256; ++i)
            ASSERT_EQ(errorOf(portPhysicalNameFor(row.model, static_cast<uint8_t>(i))), oErrParam) << i;
    }
}

TEST(PortTables, OtherModelsHaveNoPorts) {
    // Model numbers outside the three hubs have neither names nor roles at any index from 0 to
    // 255.
    for (uint32_t model : {0u, 4u, 13u, 18u, 21u, 23u, 1000u})
        for (unsigned i = 0; i < 256; ++i) {
            ASSERT_EQ(errorOf(portPhysicalNameFor(static_cast<ModuleType>(model), static_cast<uint8_t>(i))),
                      oErrParam);
            ASSERT_EQ(errorOf(getPortDataRolesFor(static_cast<ModuleType>(model), static_cast<uint8_t>(i))),
                      oErrParam);
        }
}

TEST(PortTables, DataRolesOfEveryPortAndTheFirstPastTheEnd) {
    using R = PortDataRole;
    const std::vector<R> down{R::Downstream}, up{R::Upstream}, control{R::Control},
        both{R::Upstream, R::Downstream}, disabled{R::Disabled};
    struct Row {
        ModuleType model;
        std::vector<std::vector<R>> roles;
    };
    const Row rows[] = {
        {G, {down, down, down, down, up, up}},
        {S, {down, down, down, down, down, down, down, down, down, up, up, control}},
        {N, {both, both, both, both, both, both, control, disabled}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.model));
        for (size_t i = 0; i < row.roles.size(); ++i)
            EXPECT_EQ(valueOf(getPortDataRolesFor(row.model, static_cast<uint8_t>(i))), row.roles[i]) << i;
        for (unsigned i = row.roles.size(); i < 256; ++i)
            ASSERT_EQ(errorOf(getPortDataRolesFor(row.model, static_cast<uint8_t>(i))), oErrParam) << i;
    }
}

TEST(SpeedBitmap, HighestSpeed) {
    // Each row pairs a raw bitmap with the one speed it must map to; several different bitmaps map
    // to the same speed.
    const std::pair<uint8_t, PORT_SPEED> cases[] = {
        {0x00, PORT_SPEED_UNKNOWN},    {0x20, PORT_SPEED_UNKNOWN}, {0x07, PORT_SPEED_UNKNOWN},
        {0x40, PORT_SPEED_HIGH},       {0x41, PORT_SPEED_LOW},     {0x43, PORT_SPEED_FULL},
        {0x47, PORT_SPEED_HIGH},       {0x45, PORT_SPEED_HIGH},    {0x44, PORT_SPEED_HIGH},
        {0x80, PORT_SPEED_SUPER},      {0x88, PORT_SPEED_SUPER},   {0x90, PORT_SPEED_SUPER_PLUS},
        {0xD7, PORT_SPEED_SUPER_PLUS}, {0xC1, PORT_SPEED_SUPER},   {0x10, PORT_SPEED_UNKNOWN},
    };
    for (const auto& [bitmap, speed] : cases)
        EXPECT_EQ(highestSpeedFromSpeedBitmap(bitmap), speed) << "bitmap 0x" << std::hex << int(bitmap);
}

TEST(UnitConversions, MicroUnitsKeepTheRawValue) {
    // -1500 µV divided by 1,000,000 gives -0.0015 V, while rawValue keeps the integer.
    const Voltage v = voltageFromMicrovolts(-1500);
    EXPECT_DOUBLE_EQ(v.value, -0.0015);
    EXPECT_EQ(v.rawValue, -1500);
    EXPECT_EQ(v.units, "volts");
    // INT32_MAX µA gives 2147.483647 A, and INT32_MIN µV gives -2147.483648 V: the extremes
    // convert exactly.
    const Amperes a = amperesFromMicroamperes(INT32_MAX);
    EXPECT_DOUBLE_EQ(a.value, 2147.483647);
    EXPECT_EQ(a.rawValue, INT32_MAX);
    EXPECT_EQ(a.units, "amperes");
    EXPECT_DOUBLE_EQ(voltageFromMicrovolts(INT32_MIN).value, -2147.483648);
}

// A stand-in for an entity whose getName writes `bytes` and reports `count` received.
struct FakeNamedEntity {
    std::string bytes;
    uint64_t count;
    // Returned by getName; a failure here must reach the caller as the result.
    oErr result = oErrNone;
    // Records the capacity the code under test offered, for the check against
    // UEI_BYTES_MAX_LENGTH.
    uint64_t askedCapacity = 0;
    // Copies at most capacity bytes but reports count unchanged, so received can exceed what was
    // written.
    oErr getName(uint8_t* buffer, uint64_t capacity, uint64_t* received) {
        askedCapacity = capacity;
        std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), capacity));
        *received = count;
        return result;
    }
};

TEST(NameRule, CountDecidesTheText) {
    // A count of 0 gives no name at all rather than an empty one.
    FakeNamedEntity none{"", 0};
    auto r = HubTablesDetail::customNameOfEntity(none);
    EXPECT_FALSE(valueOf(r));
    EXPECT_EQ(none.askedCapacity, Corvanta::Helixwork::UEI_BYTES_MAX_LENGTH)
        << "room for the longest value a reply carries, so a long name is no error";

    // The count, not a NUL, sets the length, so an embedded NUL is kept.
    FakeNamedEntity inner{std::string("ab\0cd", 5), 5};
    EXPECT_EQ(*valueOf(HubTablesDetail::customNameOfEntity(inner)), std::string("ab\0cd", 5));

    FakeNamedEntity huge{std::string(300, 'x'), 300};
    EXPECT_EQ(*valueOf(HubTablesDetail::customNameOfEntity(huge)), std::string(255, 'x'))
        << "capped at 255 bytes, never past the buffer";

    // A character that the cut at 255 bytes would split is left out whole; others stay as they are.
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    const struct {
        std::string name;
        std::string kept;
    } cuts[] = {
        {std::string(254, 'a') + e + "b", std::string(254, 'a')},
        {std::string(253, 'a') + e + "b", std::string(253, 'a') + e},
        {std::string(253, 'a') + euro, std::string(253, 'a')},
        {std::string(252, 'a') + euro + "b", std::string(252, 'a') + euro},
        {std::string(252, 'a') + smile, std::string(252, 'a')},
        {std::string(251, 'a') + smile + smile, std::string(251, 'a') + smile},
        {std::string(254, 'a') + "\xE9\xE9", std::string(254, 'a') + "\xE9"},
    };
    for (const auto& c : cuts) {
        FakeNamedEntity entity{c.name, c.name.size()};
        EXPECT_EQ(*valueOf(HubTablesDetail::customNameOfEntity(entity)), c.kept) << c.name.size();
    }

    // A failed getName yields its error even though bytes and a count were written.
    FakeNamedEntity failed{"stale", 5, oErrTimeout};
    EXPECT_EQ(errorOf(HubTablesDetail::customNameOfEntity(failed)), oErrTimeout);
}

} // namespace
