// Request data made safe for a log line: no byte that ends or rewrites a line survives, an escape in the
// data cannot pass for one the log made, and a body is cut to its first KiB with its length told.

#include "software-common/Logging/LogSafeText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Corvanta::Logging::kLoggedBodyBytes;
using Corvanta::Logging::logSafeBody;
using Corvanta::Logging::logSafeText;

TEST(LogSafeText, EscapesEveryControlCharacterAndTheBackslash) {
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain /api/v1/version?x=1", "plain /api/v1/version?x=1"},
        {"a\nb\r\n\tc", "a\\nb\\r\\n\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
        {"already \\n escaped", "already \\\\n escaped"},
        {"\xc3\xa4 UTF-8 stays", "\xc3\xa4 UTF-8 stays"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logSafeText(c.text), c.logged);
    // Every byte from 0 to 0x1F and 0x7F.
    for (int byte = 0; byte < 0x80; ++byte) {
        const std::string logged = logSafeText(std::string(1, static_cast<char>(byte)));
        for (const char c : logged)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << byte;
    }
}

TEST(LogSafeText, KeepsTheFirstKibibyteOfABodyAndTellsItsLength) {
    EXPECT_EQ(logSafeBody(std::string(kLoggedBodyBytes, 'a')), std::string(kLoggedBodyBytes, 'a'));
    EXPECT_EQ(logSafeBody(std::string(kLoggedBodyBytes + 1, 'a')),
              std::string(kLoggedBodyBytes, 'a') + "... (1025 bytes)");
    // The cut is made on the body, before escaping: the escapes do not shorten what is kept.
    const std::string lines(2 * kLoggedBodyBytes, '\n');
    std::string expected;
    for (size_t i = 0; i < kLoggedBodyBytes; ++i)
        expected += "\\n";
    EXPECT_EQ(logSafeBody(lines), expected + "... (2048 bytes)");
}

} // namespace
