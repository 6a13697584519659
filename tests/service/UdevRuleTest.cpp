// The udev rule installed with the service opens the maker's devices to users: it must name the one
// vendor identifier that the link library recognises.

#include "ServiceProcess.h"
#include "support/oDefs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace servicetest {
namespace {

TEST(ServiceUdevRule, MatchesTheMakersVendorIdentifier) {
    const auto rules = readFile(HELIXD_UDEV_RULE);
    ASSERT_FALSE(rules.empty());
    const std::regex vendor("ATTR\\{idVendor\\}==\"([0-9a-f]{4})\"");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(rules, match, vendor)) << rules;
    EXPECT_EQ(match[1].str(), fmt::format("{:04x}", oHELIXWORK_USB_VENDOR_ID));
    EXPECT_NE(rules.find("SUBSYSTEM==\"usb\""), std::string::npos);
}

} // namespace
} // namespace servicetest
