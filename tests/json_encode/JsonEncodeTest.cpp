/*
 * Pins the exact JSON text AsJsonifiedString writes for records adapted with Boost.Fusion and for
 * single values of many kinds. It also checks what jsonable builds in a rapidjson value using a
 * caller's allocator. Records nest as objects in member order, printed with four-space indents and
 * no trailing newline. Empty optionals, and variants that start with blank and hold blank, are
 * left out. Further tests check which texts are referenced rather than copied, which number kind
 * each integer width gets, and that every text is written as valid UTF-8.
 */
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Logging/LogLevelNames.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

using Corvanta::DataAdapters::AsJsonifiedString;
using Corvanta::DataAdapters::jsonable;
using Corvanta::DataAdapters::JsonAllocator;
using Corvanta::DataAdapters::JsonValue;

namespace EncodeTest {

// Its EnumShim specialization below names only red and green, so any other value, such as 9,
// encodes as null.
enum Colour : uint8_t { red = 1, green = 2 };

// An adapted record with no members, written as {}.
struct Empty {};

struct Inner {
    std::string name;
    // When empty, this member is left out of the object, as the list element in the first test
    // shows.
    boost::optional<uint32_t> count;
    std::vector<uint8_t> bytes;
};

struct Outer {
    bool enabled;
    double ratio;
    Inner inner;
    std::vector<Inner> list;
    std::map<std::string, spdlog::level::level_enum> levels;
    // A variant that starts with blank: it is written as its held value, or left out while it
    // holds blank.
    boost::variant<boost::blank, int, std::string> choice;
    boost::variant<boost::blank, bool> unset;
    // Written as text up to its first NUL, so {'a','b','c','\0','x'} gives "abc".
    std::array<char, 8> label;
    std::filesystem::path path;
    // An empty optional member is left out of the object altogether.
    boost::optional<std::string> absent;
    std::vector<int> empty;
    Empty nothing;
    Colour colour;
};

// The variants of a read reply: both left out when blank.
struct TwoVariants {
    boost::variant<boost::blank, bool, unsigned int, std::string> value;
    boost::variant<boost::blank, bool, unsigned char, std::vector<unsigned short>> raw;
};

// A variant whose first alternative is not blank is always written.
struct ErrorOrValue {
    boost::variant<std::string, int> result;
};

// A template record adapted with BOOST_FUSION_ADAPT_TPL_STRUCT; the last value case checks that an
// instantiation encodes like a plain record.
template <class T> struct Wrapper {
    T payload;
    std::string note;
};

} // namespace EncodeTest

// Gives Colour the name table the encoder uses for enumerations; a value without an entry has no
// name.
template <> struct Corvanta::Utilities::EnumShim<EncodeTest::Colour> {
    inline static const OptionalEnumBimap<EncodeTest::Colour> convert{{EncodeTest::red, "Red"},
                                                                      {EncodeTest::green, "Green"}};
};

BOOST_FUSION_ADAPT_STRUCT(EncodeTest::Empty)
BOOST_FUSION_ADAPT_STRUCT(EncodeTest::Inner, name, count, bytes)
BOOST_FUSION_ADAPT_STRUCT(EncodeTest::Outer, enabled, ratio, inner, list, levels, choice, unset, label, path,
                          absent, empty, nothing, colour)
BOOST_FUSION_ADAPT_STRUCT(EncodeTest::TwoVariants, value, raw)
BOOST_FUSION_ADAPT_STRUCT(EncodeTest::ErrorOrValue, result)
BOOST_FUSION_ADAPT_TPL_STRUCT((T), (EncodeTest::Wrapper)(T), payload, note)

using namespace EncodeTest;

TEST(JsonEncode, NestedRecordPrettyPrintedWithFourSpacesAndNoFinalNewline) {
    // The record is value-initialized first, so the members not set below hold blank, none, an
    // empty vector and an empty record. The first two (unset and absent) are left out of the text,
    // and the last two appear as [] and {}.
    Outer outer{};
    outer.enabled = true;
    outer.ratio = 0.5;
    outer.inner = Inner{"hub", 3u, {1, 65}};
    outer.list = {Inner{"port", boost::none, {}}};
    // zeta is inserted first, but std::map keeps its keys sorted, so alpha is written first.
    outer.levels = {{"zeta", spdlog::level::off}, {"alpha", spdlog::level::warn}};
    outer.choice = 7;
    outer.label = {'a', 'b', 'c', '\0', 'x'};
    outer.path = "/tmp/x y";
    outer.colour = green;

    const char* expected = R"({
    "enabled": true,
    "ratio": 0.5,
    "inner": {
        "name": "hub",
        "count": 3,
        "bytes": [
            1,
            65
        ]
    },
    "list": [
        {
            "name": "port",
            "bytes": []
        }
    ],
    "levels": {
        "alpha": "warn",
        "zeta": "off"
    },
    "choice": 7,
    "label": "abc",
    "path": "/tmp/x y",
    "empty": [],
    "nothing": {},
    "colour": "Green"
})";
    EXPECT_EQ(AsJsonifiedString(outer), expected);
}

TEST(JsonEncode, ValuesOfEveryKind) {
    // All 379 characters are NUL, so the text ends at once and encodes as an empty string.
    std::array<char, 379> blankArray{};
    std::array<char, 4> fullArray{'w', 'x', 'y', 'z'};
    // object's member strings are allocated from sourcePool, so the pool must outlive every use of
    // object in the cases below.
    JsonValue object(rapidjson::kObjectType);
    JsonAllocator sourcePool;
    object.AddMember("k", JsonValue("v", sourcePool), sourcePool);

    // Each case encodes one value and compares the whole text. The label goes into the failure
    // message, and one failing case does not stop the rest.
    struct Case {
        const char* what;
        std::function<std::string()> encode;
        const char* expected;
    } cases[] = {
        {"true", [] { return AsJsonifiedString(true); }, "true"},
        {"false", [] { return AsJsonifiedString(false); }, "false"},
        {"u8 is a number", [] { return AsJsonifiedString(uint8_t{65}); }, "65"},
        {"u16 max", [] { return AsJsonifiedString(std::numeric_limits<uint16_t>::max()); }, "65535"},
        {"i32 min", [] { return AsJsonifiedString(std::numeric_limits<int32_t>::min()); }, "-2147483648"},
        {"u32 max", [] { return AsJsonifiedString(uint32_t{4294967295u}); }, "4294967295"},
        {"u64 max", [] { return AsJsonifiedString(std::numeric_limits<uint64_t>::max()); },
         "18446744073709551615"},
        {"unsigned long long max", [] { return AsJsonifiedString(~0ULL); }, "18446744073709551615"},
        {"i64 min", [] { return AsJsonifiedString(std::numeric_limits<int64_t>::min()); },
         "-9223372036854775808"},
        {"whole double", [] { return AsJsonifiedString(5.0); }, "5.0"},
        {"half", [] { return AsJsonifiedString(0.5); }, "0.5"},
        {"shortest double", [] { return AsJsonifiedString(0.1); }, "0.1"},
        {"NaN", [] { return AsJsonifiedString(std::numeric_limits<double>::quiet_NaN()); }, "null"},
        {"infinity", [] { return AsJsonifiedString(std::numeric_limits<double>::infinity()); }, "null"},
        {"named enum", [] { return AsJsonifiedString(red); }, "\"Red\""},
        {"enum without a name", [] { return AsJsonifiedString(static_cast<Colour>(9)); }, "null"},
        {"level", [] { return AsJsonifiedString(spdlog::level::err); }, "\"err\""},
        {"empty optional", [] { return AsJsonifiedString(boost::optional<int>()); }, "null"},
        {"optional", [] { return AsJsonifiedString(boost::optional<std::string>("x")); }, "\"x\""},
        {"blank", [] { return AsJsonifiedString(boost::blank()); }, "null"},
        {"variant holding blank", [] { return AsJsonifiedString(boost::variant<boost::blank, int>()); },
         "null"},
        {"variant holding text",
         [] { return AsJsonifiedString(boost::variant<int, std::string>(std::string("t"))); }, "\"t\""},
        {"array starting with NUL", [&] { return AsJsonifiedString(blankArray); }, "\"\""},
        {"array without NUL", [&] { return AsJsonifiedString(fullArray); }, "\"wxyz\""},
        {"escaping", [] { return AsJsonifiedString(std::string("a\"b\\c\n\x01/\xc3\xa9")); },
         "\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\""},
        {"C text", [] { return AsJsonifiedString("plain"); }, "\"plain\""},
        {"null C text", [] { return AsJsonifiedString(static_cast<const char*>(nullptr)); }, "null"},
        {"empty string", [] { return AsJsonifiedString(std::string()); }, "\"\""},
        {"path", [] { return AsJsonifiedString(std::filesystem::path("~/a/../b")); }, "\"~/a/../b\""},
        {"empty map", [] { return AsJsonifiedString(std::map<std::string, int>()); }, "{}"},
        {"set as array",
         [] {
             // A std::set is written as an array in its sorted order, so {3, 1} gives 1 then 3.
             return AsJsonifiedString(std::set<int>{3, 1});
         },
         "[\n    1,\n    3\n]"},
        {"list of texts", [] { return AsJsonifiedString(std::list<std::string>{"a"}); }, "[\n    \"a\"\n]"},
        {"JSON value", [&] { return AsJsonifiedString(object); }, "{\n    \"k\": \"v\"\n}"},
        {"reference to a JSON value", [&] { return AsJsonifiedString(std::cref(object)); },
         "{\n    \"k\": \"v\"\n}"},
        {"both variants blank", [] { return AsJsonifiedString(TwoVariants{}); }, "{}"},
        {"variant members set",
         [] {
             // Both variant members hold a value, so both keys appear; a vector of unsigned short
             // is written as an array of numbers.
             return AsJsonifiedString(TwoVariants{std::string("on"), std::vector<unsigned short>{1, 2}});
         },
         "{\n    \"value\": \"on\",\n    \"raw\": [\n        1,\n        2\n    ]\n}"},
        {"variant without blank first is written",
         [] { return AsJsonifiedString(ErrorOrValue{std::string()}); }, "{\n    \"result\": \"\"\n}"},
        {"record template",
         [] {
             // The Empty payload is written as {} inside the wrapper's object.
             return AsJsonifiedString(Wrapper<Empty>{Empty{}, "n"});
         },
         "{\n    \"payload\": {},\n    \"note\": \"n\"\n}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.encode(), c.expected) << c.what;
}

// The pointer checks show that jsonable points map keys and character arrays at the caller's own
// storage instead of copying them, so m and chars must outlive v and a. Map values and record
// member values are copied into the pool, and record member names come from the adaptation.
TEST(JsonEncode, KeysAndCharacterArraysAreReferencedOtherTextIsCopied) {
    JsonAllocator pool;
    std::map<std::string, std::string> m{{"key", "value"}};
    JsonValue v = jsonable(m, pool);
    ASSERT_TRUE(v.IsObject());
    auto member = v.MemberBegin();
    EXPECT_EQ(member->name.GetString(), m.begin()->first.data());
    EXPECT_NE(member->value.GetString(), m.begin()->second.data());
    EXPECT_STREQ(member->value.GetString(), "value");

    std::array<char, 3> chars{'a', 'b', 'c'};
    JsonValue a = jsonable(chars, pool);
    // The array holds no NUL, so the string length is the full 3 and the referenced text has no
    // terminator inside the array; read it through GetStringLength.
    EXPECT_EQ(a.GetString(), chars.data());
    EXPECT_EQ(a.GetStringLength(), 3u);

    Inner inner{"n", boost::none, {}};
    JsonValue r = jsonable(inner, pool);
    EXPECT_STREQ(r.MemberBegin()->name.GetString(), "name");
    EXPECT_NE(r.MemberBegin()->value.GetString(), inner.name.data());
}

// The widths that fit a signed 32-bit int (uint8_t, uint16_t and int32_t) become Int values.
// uint32_t 4000000000 is beyond int, so it is Uint but not Int, and 2 to the 40th is beyond 32
// bits, so it is Uint64 but not Uint.
TEST(JsonEncode, IntegerWidthsKeepTheirJsonNumberKind) {
    JsonAllocator pool;
    EXPECT_TRUE(jsonable(uint8_t{200}, pool).IsInt());
    EXPECT_TRUE(jsonable(uint16_t{60000}, pool).IsInt());
    EXPECT_TRUE(jsonable(int32_t{-5}, pool).IsInt());
    JsonValue u32 = jsonable(uint32_t{4000000000u}, pool);
    EXPECT_TRUE(u32.IsUint() && !u32.IsInt());
    JsonValue u64 = jsonable(uint64_t{1} << 40, pool);
    EXPECT_TRUE(u64.IsUint64() && !u64.IsUint());
    EXPECT_EQ(u64.GetUint64(), uint64_t{1} << 40);
}

// Every text is written as valid UTF-8: each ill-formed part becomes one U+FFFD (the longest start of a
// character that breaks off, or one byte that starts none), well-formed characters stay as they are.
TEST(JsonEncode, TextsAreWrittenAsValidUtf8) {
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"caf\xE9", "caf" + r},                            // a byte of another encoding
        {"\xE9t\xE9", r + "t" + r},                         //
        {"\xE2\x82", r},                                    // a character cut short: one replacement
        {"\xE2\x82x", r + "x"},                             //
        {"\xF0\x9F\x98", r},                                //
        {"\x80\xBF", r + r},                                // continuation bytes alone
        {"\xC0\xAF", r + r},                                // overlong form
        {"\xE0\x80\xAF", r + r + r},                        //
        {"\xED\xA0\x80", r + r + r},                        // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},                // above U+10FFFF
        {"\xF5\xFF", r + r},                                // bytes that start nothing
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // a zero byte is a character
    };
    // Each text is encoded twice: as a std::string, which keeps zero bytes, and as a C string,
    // which ends at the first one. The expected C-string result is therefore the written text cut
    // at its first NUL.
    for (const auto& c : cases) {
        JsonAllocator pool;
        const JsonValue text = jsonable(c.text, pool);
        EXPECT_EQ(std::string(text.GetString(), text.GetStringLength()), c.written) << c.text;
        const JsonValue raw = jsonable(c.text.c_str(), pool);
        EXPECT_EQ(std::string(raw.GetString()), c.written.substr(0, c.written.find('\0'))) << c.text;
    }

    // Map keys, character arrays and copied JSON values too; valid ones are still referenced.
    JsonAllocator pool;
    // The bad key and the bad value each get one replacement, and the valid pair is written
    // unchanged.
    const std::map<std::string, std::string> m{{"k\xE9y", "v\xE9"}, {"ok", "fine"}};
    const std::string encoded = AsJsonifiedString(m);
    EXPECT_EQ(encoded, "{\n    \"k" + r + "y\": \"v" + r + "\",\n    \"ok\": \"fine\"\n}");
    std::array<char, 3> chars{'a', '\xE9', 'c'};
    const JsonValue a = jsonable(chars, pool);
    EXPECT_EQ(std::string(a.GetString()), "a" + r + "c");
    // The parser keeps the ill-formed bytes because encoding validation is not requested. The
    // encoder then replaces each one, in keys and nested values alike, and leaves the valid
    // four-byte character as it is.
    rapidjson::Document document;
    document.Parse("{\"n\xE9\": [\"\xE9\", 1, {\"x\": \"\xF0\x9F\x98\x80\"}]}");
    ASSERT_FALSE(document.HasParseError());
    EXPECT_EQ(AsJsonifiedString(std::cref(document)),
              "{\n    \"n" + r + "\": [\n        \"" + r + "\",\n        1,\n        {\n            \"x\": \"" +
                  "\xF0\x9F\x98\x80\"\n        }\n    ]\n}");
}
