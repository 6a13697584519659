/*
 * Builds the fixed version record: the service's version, source revision and build time, plus the
 * link library's version and build date. asctimeText turns the compiler's date and time into
 * asctime form, finding the month by name and the weekday by arithmetic. The constructor fills the
 * record once, and getVersion hands out copies of it.
 */
#include "VersionProvider/VersionProvider.h"

#include "VersionProvider/BuildRevision.h"
#include "support/oVersion.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

namespace Helixd::Version {

HelixworkSupplementary::Version serviceVersion() {
    return HelixworkSupplementary::Version(1, 0, 1);
}

std::string serviceSourceRevision() {
    return HELIXD_SOURCE_REVISION;
}

std::string asctimeText(const char* compilerDate, const char* compilerTime) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char monthName[4] = {};
    int day = 0, year = 0;
    // A date that does not parse gives an empty text; %d skips the padding space in a date such as
    // "Dec  4 2026".
    if (std::sscanf(compilerDate, "%3s %d %d", monthName, &day, &year) != 3) return {};
    int month = 0;
    while (month < 12 && std::strcmp(kMonths[month], monthName) != 0)
        ++month;
    if (month == 12) return {};
    // Day of the week of a Gregorian date (Sakamoto's method).
    static constexpr int kMonthOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as months of the previous year, so a leap day falls at that
    // year's end: "Jan  1 2026" gives y = 2025 and (2025 + 506 - 20 + 5 + 0 + 1) % 7 = 4, Thu.
    const int y = month < 2 ? year - 1 : year;
    const int weekday = (y + y / 4 - y / 100 + y / 400 + kMonthOffsets[month] + day) % 7;
    return fmt::format("{} {} {:2d} {} {}", kWeekdays[weekday], kMonths[month], day, compilerTime, year);
}

} // namespace Helixd::Version

VersionProvider::VersionProvider(const std::vector<WebappVersion>&) {
    payload.helixd.version = Helixd::Version::serviceVersion();
    payload.helixd.buildDate = Helixd::Version::asctimeText(__DATE__, __TIME__);
    payload.helixd.buildHash = Helixd::Version::serviceSourceRevision();
    payload.helixwork.version =
        HelixworkSupplementary::Version(oVersion_GetMajor(), oVersion_GetMinor(), oVersion_GetPatch());
    payload.helixwork.buildDate = HELIXWORK_BUILD_DATE;
    payload.helixwork.buildHash = Helixd::Version::serviceSourceRevision();
}
