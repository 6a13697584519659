/*
 * Checks that AsJsonifiedString writes oErr codes, link types and port speeds by name, both inside
 * an adapted record and on their own. A value that has no name is written as null.
 */
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Utilities/LinkTypeNames.h"
#include "software-common/Utilities/OErrNames.h"
#include "software-common/Utilities/PortSpeed.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <gtest/gtest.h>

using Corvanta::DataAdapters::AsJsonifiedString;

namespace EncodeErrorsTest {
struct Error {
    oErr errorCode;
    std::string errorMessage;
};
} // namespace EncodeErrorsTest

// Adapting the record makes the encoder write it as an object keyed by the member names, in this
// order.
BOOST_FUSION_ADAPT_STRUCT(EncodeErrorsTest::Error, errorCode, errorMessage)

TEST(JsonEncodeErrors, ErrorRecordByCodeName) {
    EncodeErrorsTest::Error error{oErrTimeout,
                                  "The device did not respond in the appropriate amount of time"};
    EXPECT_EQ(AsJsonifiedString(error), R"({
    "errorCode": "oErrTimeout",
    "errorMessage": "The device did not respond in the appropriate amount of time"
})");
}

TEST(JsonEncodeErrors, LinkEnumerationsByNameNullWithoutOne) {
    // The neighbouring codes 34 and 35 show where the name table ends: the first has a name and
    // the second has none.
    EXPECT_EQ(AsJsonifiedString(static_cast<oErr>(34)), "\"oErrUnknown\"");
    EXPECT_EQ(AsJsonifiedString(static_cast<oErr>(35)), "null");
    EXPECT_EQ(AsJsonifiedString(linkTypeOEther), "\"OETHER\"");
    EXPECT_EQ(AsJsonifiedString(PORT_SPEED_LOW), "\"1.5 Mbps\"");
    EXPECT_EQ(AsJsonifiedString(static_cast<PORT_SPEED>(6)), "null");
}
