/*
 * Checks the REST UEI command table against the parser that uses it. The helpers walk the class
 * array and each class's function array up to their null-name sentinels, so every test sees the
 * same rows in table order. One test compares each class's code, function count and field sums
 * with fixed figures, others enforce naming, range and uniqueness rules, and the last builds a
 * path from every row and parses it to confirm it resolves to exactly that row's codes.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "ParserOutput.h"
#include "RESTUEIProvider/REST_UEI_CommandTable.h"

namespace {

// Stops at the first row whose name is null, so the table must end with such a row; the sentinel
// itself is not returned.
std::vector<const cmdClass_t*> classes() {
    std::vector<const cmdClass_t*> rows;
    for (const cmdClass_t* row = cmdLOOKUP; row->name != nullptr; ++row)
        rows.push_back(row);
    return rows;
}

std::vector<const cmdFunction_t*> functionsOf(const cmdClass_t& c) {
    std::vector<const cmdFunction_t*> rows;
    for (const cmdFunction_t* row = c.functions; row->name != nullptr; ++row)
        rows.push_back(row);
    return rows;
}

// Only lowercase letters and digits pass, and empty text fails; the casts to unsigned char keep
// the character tests defined for bytes above 127.
bool isLowerCaseName(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (!std::islower(static_cast<unsigned char>(*p)) && !std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Paths are built from uppercased names to show the parser matches class and function names
// whatever their case.
std::string upper(std::string s) {
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Per class: code, number of functions, and the sums of their options, value types, access kinds and
// extra-argument counts, so a slip in any one field of any row shows.
TEST(CommandTable, HoldsEveryClassAndRowInOrder) {
    // clang-format off
    const struct {
        const char* name;
        uint8_t command;
        size_t functions;
        uint32_t optionSum, valueTypeSum, accessSum, extraArgSum;
    } expected[] = {
        {"analog", 30, 9, 45, 23, 22, 0},
        {"clock", 83, 6, 21, 13, 18, 0},
        {"digital", 31, 3, 6, 8, 9, 0},
        {"equalizer", 15, 2, 3, 4, 6, 1},
        {"mux", 6, 5, 15, 16, 13, 1},
        {"pointer", 7, 8, 36, 20, 18, 0},
        {"port", 37, 41, 890, 107, 90, 0},
        {"powerdelivery", 36, 22, 451, 55, 36, 11},
        {"servo", 13, 3, 6, 6, 9, 0},
        {"rail", 32, 19, 204, 64, 40, 0},
        {"relay", 34, 2, 3, 6, 4, 0},
        {"signal", 14, 4, 10, 12, 12, 0},
        {"system", 3, 36, 764, 98, 50, 0},
        {"temperature", 33, 4, 10, 12, 3, 0},
        {"timer", 79, 2, 3, 6, 6, 0},
        {"uart", 35, 3, 6, 8, 9, 0},
        {"usb", 18, 36, 746, 102, 71, 19},
        {"usbsystem", 38, 11, 78, 46, 26, 0},
    };
    // clang-format on
    const auto rows = classes();
    // The expected rows are compared by index, so both the count and the order of the classes must
    // match.
    ASSERT_EQ(rows.size(), 18u);
    size_t total = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto functions = functionsOf(*rows[i]);
        uint32_t optionSum = 0, valueTypeSum = 0, accessSum = 0, extraArgSum = 0;
        for (const cmdFunction_t* f : functions) {
            optionSum += f->option;
            valueTypeSum += f->valueType;
            accessSum += f->access;
            extraArgSum += f->extraArgCount;
        }
        EXPECT_STREQ(rows[i]->name, expected[i].name);
        EXPECT_EQ(rows[i]->command, expected[i].command) << rows[i]->name;
        EXPECT_EQ(functions.size(), expected[i].functions) << rows[i]->name;
        EXPECT_EQ(optionSum, expected[i].optionSum) << rows[i]->name;
        EXPECT_EQ(valueTypeSum, expected[i].valueTypeSum) << rows[i]->name;
        EXPECT_EQ(accessSum, expected[i].accessSum) << rows[i]->name;
        EXPECT_EQ(extraArgSum, expected[i].extraArgSum) << rows[i]->name;
        total += functions.size();
    }
    // The function counts above add up to 216: 9 + 6 + 3 + 2 + 5 + 8 + 41 + 22 + 3 + 19 + 2 + 4 +
    // 36 + 4 + 2 + 3 + 36 + 11.
    EXPECT_EQ(total, 216u);
}

TEST(CommandTable, NamesAreLowerCaseAndUniqueAndValuesInRange) {
    std::set<std::string> classNames;
    std::set<unsigned> commands;
    for (const cmdClass_t* c : classes()) {
        EXPECT_TRUE(isLowerCaseName(c->name)) << c->name;
        EXPECT_TRUE(classNames.insert(c->name).second) << "duplicate class " << c->name;
        // Command codes must be unique across all classes, not only within one.
        EXPECT_TRUE(commands.insert(c->command).second) << "duplicate command code of " << c->name;
        std::set<std::string> functionNames;
        for (const cmdFunction_t* f : functionsOf(*c)) {
            const std::string where = std::string(c->name) + "::" + f->name;
            EXPECT_TRUE(isLowerCaseName(f->name)) << where;
            EXPECT_TRUE(functionNames.insert(f->name).second) << "duplicate function " << where;
            EXPECT_LE(f->option, 0xFFu) << where;
            EXPECT_LE(f->valueType, 7u) << where;
            EXPECT_NE(f->valueType, 6u) << where << ": no function reads a list of 16-bit values";
            EXPECT_LE(f->access, functionMethodGetSet) << where;
            EXPECT_LE(f->extraArgCount, 4) << where;
        }
    }
}

TEST(CommandTable, OptionsAreUniqueWithinAClassButForTheSharedSystemSetting) {
    for (const cmdClass_t* c : classes()) {
        std::set<uint32_t> options;
        for (const cmdFunction_t* f : functionsOf(*c)) {
            // Only option 31 of the system class may repeat; any other repeated option within a
            // class fails.
            const bool shared = std::string(c->name) == "system" && f->option == 31;
            if (!options.insert(f->option).second && !shared)
                ADD_FAILURE() << c->name << "::" << f->name << " repeats option " << f->option;
        }
    }
}

// Every row is reachable through a path, whatever the case of the names, with exactly its own codes.
TEST(CommandTable, EveryFunctionResolvesThroughAPath) {
    size_t resolved = 0;
    // Captures what the parser prints during the loop so the test output stays readable; the
    // captured text is discarded at the end.
    testing::internal::CaptureStdout();
    for (const cmdClass_t* c : classes()) {
        for (const cmdFunction_t* f : functionsOf(*c)) {
            // For a usb row with two extra arguments, the path ends in "/USB/5/" followed by the
            // uppercased function name, then "/10/11".
            std::string path = "/api/v1/helixwork/1A2B3C4D/" + upper(c->name) + "/5/" + upper(f->name);
            for (int i = 0; i < f->extraArgCount; ++i)
                path += "/" + std::to_string(10 + i);
            const ParseOutcome out = parsePath(path);
            const std::string where = std::string(c->name) + "::" + f->name;
            ASSERT_EQ(out.code, oErrNone) << where << ": " << out.errorText;
            EXPECT_EQ(out.data.command, c->command) << where;
            EXPECT_EQ(out.data.index, 5) << where;
            EXPECT_EQ(out.data.option, f->option) << where;
            EXPECT_EQ(out.data.valueType, f->valueType) << where;
            EXPECT_EQ(out.data.access, f->access) << where;
            // An assertion here keeps the loop below from reading extra arguments beyond the count
            // the parser reported.
            ASSERT_EQ(out.data.extraArgCount, f->extraArgCount) << where;
            for (int i = 0; i < f->extraArgCount; ++i)
                EXPECT_EQ(out.data.extraArgs[i], 10 + i) << where;
            ++resolved;
        }
    }
    testing::internal::GetCapturedStdout();
    // Equal to the 216 rows counted in the first test, so no row was skipped by an early failure.
    EXPECT_EQ(resolved, 216u);
}

} // namespace
