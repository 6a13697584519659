#pragma once
// The member "value" of a UEI write turned into what the device manager writes, by the operation's value
// type: a number for value types 1 to 4 (and any unknown type), bytes for 5, 6 and 7.

#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include <boost/variant.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <vector>

namespace HelixworkAsHttpV1 {

using WriteData = boost::variant<unsigned, std::vector<uint8_t>>;

// An error record (oErrParse) when the value does not fit the type; lists give their elements least
// significant byte first, as a read of them does.
boost::variant<EndpointBinder::V1::Error, WriteData> writeDataFromJson(uint32_t valueType,
                                                                       const rapidjson::Value& value);

} // namespace HelixworkAsHttpV1
