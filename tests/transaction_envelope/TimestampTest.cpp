/*
 * Checks that makeIso8601TimeFrom renders a microsecond system-clock time point as fixed-width UTC
 * text with milliseconds, whatever the TZ environment variable says, and that makeTransaction
 * stamps a new transaction with the current time in that form. The at helper turns plain integers
 * into time points, so each case is a number of microseconds paired with its expected text.
 */
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"
#include "text_match/TextMatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Micro = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Counts from the Unix epoch in microseconds, so 1714546989'007000 is 1714546989 s plus 7000 µs,
// which prints as .007.
Micro at(std::int64_t microsecondsSinceEpoch) {
    return Micro(std::chrono::microseconds(microsecondsSinceEpoch));
}

struct TimestampCase {
    std::int64_t microseconds;
    const char* expected;
};

TEST(Iso8601TimeTest, FormatsUtcWithZeroPaddedMilliseconds) {
    const TimestampCase cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1714546989'000000, "2024-05-01T07:03:09.000Z"},
        {1714546989'007000, "2024-05-01T07:03:09.007Z"},
        {1714546989'045999, "2024-05-01T07:03:09.045Z"}, // sub-millisecond part is dropped, not rounded
        {1714546989'999999, "2024-05-01T07:03:09.999Z"},
        {951782400'123000, "2000-02-29T00:00:00.123Z"},
        {253402300799'999000, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        const std::string text = makeIso8601TimeFrom(at(c.microseconds));
        EXPECT_EQ(text, c.expected) << c.microseconds;
        // Every case, from the epoch to year 9999, gives "YYYY-MM-DDTHH:MM:SS.mmmZ", which is 24
        // characters, so no field is shortened or widened.
        EXPECT_EQ(text.size(), 24u) << text;
    }
}

// The time text must not depend on the process's time zone.
TEST(Iso8601TimeTest, IgnoresLocalTimeZone) {
    // The getenv pointer may not survive the setenv that follows, so the value is copied into
    // saved first.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "America/New_York", 1);
    // tzset makes the C library reread TZ, so the formatter would see New York time if it used
    // local time.
    tzset();
    const std::string text = makeIso8601TimeFrom(at(1714546989'007000));
    // TZ is restored, or removed if it was unset, before the check, so later tests run in the
    // original zone.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(text, "2024-05-01T07:03:09.007Z");
}

TEST(Iso8601TimeTest, TransactionCarriesCurrentTime) {
    // Both readings are truncated to whole seconds, so only the first 19 characters of the texts,
    // up to the seconds, are compared.
    const auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto transaction = EndpointBinder::V1::makeTransaction(
        EndpointBinder::V1::makeRequest("/api/v1/x", EndpointBinder::V1::kNoParams), 1);
    const auto after = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());

    EXPECT_TRUE(helix::textmatch::matches(transaction.timestamp, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))
        << transaction.timestamp;
    // Whole seconds of the text lie between the two clock readings.
    const std::string earliest = makeIso8601TimeFrom(before).substr(0, 19);
    const std::string latest = makeIso8601TimeFrom(after).substr(0, 19);
    const std::string seconds = transaction.timestamp.substr(0, 19);
    // Fixed-width, zero-padded fields sort as text in the same order as the times they show.
    EXPECT_LE(earliest, seconds);
    EXPECT_GE(latest, seconds);
    EXPECT_FALSE(transaction.developerNotes);
    EXPECT_EQ(transaction.request.endpointName, "/api/v1/x");
    EXPECT_EQ(transaction.response, 1);
}

} // namespace
