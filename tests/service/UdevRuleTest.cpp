// The udev rule installed with the service opens the maker's devices to users: it must name the one
// vendor identifier that the link library recognises.

#include "ServiceProcess.h"
#include "support/oDefs.h"
#include "text_match/TextMatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace servicetest {
namespace {

TEST(ServiceUdevRule, MatchesTheMakersVendorIdentifier) {
    const auto rules = readFile(HELIXD_UDEV_RULE);
    ASSERT_FALSE(rules.empty());
    const auto vendor = helix::textmatch::search(rules, "ATTR\\{idVendor\\}==\"([0-9a-f]{4})\"");
    ASSERT_TRUE(vendor) << rules;
    EXPECT_EQ(vendor->groups[1], fmt::format("{:04x}", oHELIXWORK_USB_VENDOR_ID));
    EXPECT_NE(rules.find("SUBSYSTEM==\"usb\""), std::string::npos);
}

} // namespace
} // namespace servicetest
