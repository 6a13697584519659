#pragma once
// The REST-to-UEI bridge: reads one value of an attached device of the maker for a parsed UEI path, and
// writes one value from a UEI path and a JSON body, both through the device manager. Results are either
// the value (or nothing, for a write) or an error record for the reply envelope.

#include "HelixManager/HelixManager.h"
#include "RESTUEIProvider/REST_UEI_Parser.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include <boost/blank.hpp>
#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace HelixworkAsHttpV1 {

// The value as shown to people: numbers and booleans as they are, bytes and lists as text.
using DisplayValue = boost::variant<boost::blank, bool, unsigned, std::string>;
// The value as the device manager read it.
using RawValue = decltype(HelixManager::ExecuteResult_t::value);

// A successful read. A blank member is left out of the JSON, so a read of an action gives {}.
struct Value {
    DisplayValue value;
    RawValue rawValue;
};

using ReadResult = boost::variant<EndpointBinder::V1::Error, Value>;
using WriteResult = boost::variant<EndpointBinder::V1::Error, EndpointBinder::V1::EmptyStruct>;

} // namespace HelixworkAsHttpV1

BOOST_FUSION_ADAPT_STRUCT(HelixworkAsHttpV1::Value, value, rawValue)

class HelixworkAsHttp {
public:
    explicit HelixworkAsHttp(const std::shared_ptr<HelixManager>& manager);

    // Reads the value the record names. Set-only operations are refused with oErrInvalidOption. announce
    // is called once, before anything else of the request is logged, unless it is refused as busy at once.
    HelixworkAsHttpV1::ReadResult getUeiByCommands(const _operation_tokens& tokens, const _operation_data& data,
                                                   const HelixManager::RequestAnnounce& announce = {});

    // Writes the member "value" of the JSON object payload to what the request path url names. Only set
    // and get-and-set operations are written; every failure comes back as an error record.
    HelixworkAsHttpV1::WriteResult putAPIHelixwork(const std::string& url, const std::string& payload);

    static HelixworkAsHttpV1::DisplayValue asPrettyValue(boost::blank value);
    static HelixworkAsHttpV1::DisplayValue asPrettyValue(bool value);
    static HelixworkAsHttpV1::DisplayValue asPrettyValue(uint8_t value);
    static HelixworkAsHttpV1::DisplayValue asPrettyValue(uint16_t value);
    static HelixworkAsHttpV1::DisplayValue asPrettyValue(uint32_t value);
    // The bytes as text, in order.
    static HelixworkAsHttpV1::DisplayValue asPrettyValue(const std::vector<uint8_t>& value);
    // Each element as 4 (or 8) upper-case hexadecimal digits, joined by ", ".
    static HelixworkAsHttpV1::DisplayValue asPrettyValue(const std::vector<uint16_t>& value);
    static HelixworkAsHttpV1::DisplayValue asPrettyValue(const std::vector<uint32_t>& value);

private:
    std::shared_ptr<HelixManager> manager;
};
