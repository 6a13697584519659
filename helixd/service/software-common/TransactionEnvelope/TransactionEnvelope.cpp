#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include <ctime>
#include <iomanip>
#include <sstream>

std::string
makeIso8601TimeFrom(std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> const& t) {
    // Whole seconds taken directly: system_clock::to_time_t goes through nanoseconds, which overflow
    // for years after 2262.
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // gmtime_r: several server threads format times at once, so no shared broken-down result.
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::ostringstream text;
    text << std::put_time(&utc, "%FT%T.") << std::setw(3) << std::setfill('0') << milliseconds << 'Z';
    return text.str();
}
