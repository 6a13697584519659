/*
 * Tests the name tables EnumShim<E>::convert for error codes, link types, port speeds and log
 * levels. A lookup by value gives the name, and a lookup by name gives the value back. A value
 * outside the table has no name, and both ostream and fmt print it as a decimal number. Names must
 * match exactly, and building a table refuses a repeated value or name. HasEnumShim_v tells which
 * types have a table.
 */
#include "software-common/Logging/LogLevelNames.h"
#include "software-common/Utilities/LinkTypeNames.h"
#include "software-common/Utilities/OErrNames.h"
#include "software-common/Utilities/PortSpeed.h"
#include "support/oError.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

using Corvanta::Utilities::EnumShim;
using Corvanta::Utilities::HasEnumShim_v;
using Corvanta::Utilities::OptionalEnumBimap;

namespace {

// Has no table; serves as the negative case for the trait and as the key type when the tests build
// tables by hand.
enum class Unnamed { a, b };

// Prints through operator<<, so the stream output can be compared with fmt's.
template <class E> std::string streamed(E value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// One row per enumeration end or gap: the value, its expected name ("" = none) and the decimal text.
template <class E> struct Row {
    E value;
    const char* name;
    const char* printed;
};

// For each named row, looks up by value and then by the name to get the same value back. For a row
// without a name, checks that the lookup gives none. Every row must print as row.printed through
// both the stream and fmt.
template <class E> void checkRows(std::initializer_list<Row<E>> rows) {
    const auto& table = EnumShim<E>::convert;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.printed);
        auto name = table[row.value];
        // An empty name marks a value with no table entry.
        if (*row.name) {
            ASSERT_TRUE(name.has_value());
            EXPECT_EQ(*name, row.name);
            auto back = table[std::string_view(row.name)];
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, row.value);
        } else {
            EXPECT_FALSE(name.has_value());
        }
        EXPECT_EQ(streamed(row.value), row.printed);
        EXPECT_EQ(fmt::format("{}", row.value), row.printed);
    }
}

} // namespace

TEST(EnumNameTables, TraitIsTrueOnlyForEnumerationsWithATable) {
    EXPECT_TRUE(HasEnumShim_v<oErr>);
    EXPECT_TRUE(HasEnumShim_v<linkType>);
    EXPECT_TRUE(HasEnumShim_v<PORT_SPEED>);
    EXPECT_TRUE(HasEnumShim_v<spdlog::level::level_enum>);
    EXPECT_FALSE(HasEnumShim_v<Unnamed>);
    EXPECT_FALSE(HasEnumShim_v<int>);
}

TEST(EnumNameTables, ErrorCodesAtTheEndsAndBeyond) {
    // 35 entries, codes 0 through 34 by the rows below; 35 and -1 fall outside.
    EXPECT_EQ(EnumShim<oErr>::convert.size(), 35u);
    checkRows<oErr>({
        {oErrNone, "oErrNone", "oErrNone"},
        {oErrMemory, "oErrMemory", "oErrMemory"},
        {oErrTimeout, "oErrTimeout", "oErrTimeout"},
        {oErrConnection, "oErrConnection", "oErrConnection"},
        {static_cast<oErr>(33), "oErrStreamStale", "oErrStreamStale"},
        {static_cast<oErr>(34), "oErrUnknown", "oErrUnknown"},
        {static_cast<oErr>(35), "", "35"},
        {static_cast<oErr>(-1), "", "-1"},
    });
}

// The service's table and the link library's own texts name every code alike.
TEST(EnumNameTables, EveryErrorCodeHasTheLinkLibrarysName) {
    // Each code from 0 to oErrLast must have the link library's text as its name, and that name
    // must map back to the code.
    for (int code = 0; code <= oErrLast; ++code) {
        auto name = EnumShim<oErr>::convert[static_cast<oErr>(code)];
        ASSERT_TRUE(name.has_value()) << code;
        EXPECT_EQ(*name, oError_GetErrorText(static_cast<oErr>(code))) << code;
        EXPECT_EQ(EnumShim<oErr>::convert[*name].value_or(static_cast<oErr>(-1)), static_cast<oErr>(code));
    }
}

TEST(EnumNameTables, LinkTypes) {
    checkRows<linkType>({
        {linkTypeInvalid, "INVALID", "INVALID"},
        {linkTypeUSB, "USB", "USB"},
        {linkTypeTCPIP, "TCPIP", "TCPIP"},
        {linkTypeSerial, "SERIAL", "SERIAL"},
        {linkTypeOEther, "OETHER", "OETHER"},
        {static_cast<linkType>(5), "", "5"},
    });
}

TEST(EnumNameTables, PortSpeeds) {
    checkRows<PORT_SPEED>({
        {PORT_SPEED_UNKNOWN, "Unknown", "Unknown"},
        {PORT_SPEED_LOW, "1.5 Mbps", "1.5 Mbps"},
        {PORT_SPEED_HIGH, "480 Mbps", "480 Mbps"},
        {PORT_SPEED_SUPER_PLUS, "10 Gbps", "10 Gbps"},
        {static_cast<PORT_SPEED>(6), "", "6"},
    });
    // Holds at compile time that a port speed takes the size of an int.
    static_assert(sizeof(PORT_SPEED) == sizeof(int));
}

TEST(EnumNameTables, LogLevels) {
    checkRows<spdlog::level::level_enum>({
        {spdlog::level::trace, "trace", "trace"},
        {spdlog::level::warn, "warn", "warn"},
        {spdlog::level::err, "err", "err"},
        {spdlog::level::off, "off", "off"},
        {spdlog::level::n_levels, "", "7"},
    });
}

// The name lookup does no trimming, no case folding and no prefix matching, and the empty string
// finds nothing.
TEST(EnumNameTables, LookupByNameIsExactAndCaseSensitive) {
    for (const char* text : {"usb", "Usb", "USB ", " USB", "", "U"})
        EXPECT_FALSE(EnumShim<linkType>::convert[std::string_view(text)].has_value()) << '"' << text << '"';
    for (const char* text : {"warning", "error", "Info", "TRACE", "information"})
        EXPECT_FALSE(EnumShim<spdlog::level::level_enum>::convert[std::string_view(text)].has_value())
            << text;
    EXPECT_FALSE(EnumShim<oErr>::convert[std::string_view("oerrtimeout")].has_value());
}

// A table with a repeated value or a repeated name throws invalid_argument when it is built. The
// extra parentheses keep the braces' commas out of the macro arguments.
TEST(EnumNameTables, ATableRefusesARepeatedValueOrName) {
    using Table = OptionalEnumBimap<Unnamed>;
    EXPECT_THROW((Table{{Unnamed::a, "x"}, {Unnamed::a, "y"}}), std::invalid_argument);
    EXPECT_THROW((Table{{Unnamed::a, "x"}, {Unnamed::b, "x"}}), std::invalid_argument);
    Table fine{{Unnamed::a, "x"}, {Unnamed::b, "y"}};
    EXPECT_EQ(fine[Unnamed::b].value_or(""), "y");
}
