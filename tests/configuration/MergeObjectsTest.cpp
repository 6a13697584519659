#include "software-common/JsonCommon/RapidJSONMerge.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace {

using Corvanta::RapidJSON::MergeAllocator;
using Corvanta::RapidJSON::mergeObjects;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<char>, MergeAllocator, rapidjson::CrtAllocator>;

Document parse(const char* text) {
    Document d;
    d.Parse(text);
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

// Compact text, so member order counts too.
std::string text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

struct MergeObjectsCase {
    const char* destination;
    const char* source;
    bool merged;
    const char* expected; // the destination afterwards, when merged
};

TEST(MergeObjectsTest, Table) {
    const MergeObjectsCase cases[] = {
        // Arrays append in order, a key given twice is merged twice, objects merge, new keys go last.
        {R"({"a": [1], "o": {"x": 1}})", R"({"a": [2, 3], "a": [4], "o": {"y": {"z": []}}, "n": null})", true,
         R"({"a": [1, 2, 3, 4], "o": {"x": 1, "y": {"z": []}}, "n": null})"},
        // All numbers are one type; true and false are one type; scalars are replaced.
        {R"({"d": 1.5, "b": false, "s": "x"})", R"({"d": 2, "b": true, "s": "y", "s": "z"})", true,
         R"({"d": 2, "b": true, "s": "z"})"},
        // A mismatch fails at once: later members are not looked at.
        {R"({"b": 1})", R"({"b": "1", "c": 1})", false, nullptr},
        {R"({"o": {"p": {"q": 1}}})", R"({"o": {"p": {"q": null}}})", false, nullptr},
        {R"({"a": []})", R"({"a": {}})", false, nullptr},
        {R"([])", R"({})", false, nullptr},
        {R"({})", R"("x")", false, nullptr},
    };
    for (const auto& c : cases) {
        Document destination = parse(c.destination);
        Document source = parse(c.source);
        EXPECT_EQ(mergeObjects(destination, source, destination.GetAllocator()), c.merged)
            << c.destination << " <- " << c.source;
        if (c.merged) {
            EXPECT_EQ(text(destination), text(parse(c.expected))) << c.destination << " <- " << c.source;
        } else {
            EXPECT_FALSE(destination.IsObject() && destination.HasMember("c")) << c.source;
        }
    }
}

} // namespace
